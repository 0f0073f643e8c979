# Collects the definitions in the assembly file INPUT into the header OUTPUT.
file(READ ${INPUT} assembly)
string(REGEX MATCHALL "#define [A-Za-z_0-9]+ [^\"\n]+" definitions "${assembly}")
list(JOIN definitions "\n" text)
file(CONFIGURE OUTPUT ${OUTPUT} CONTENT "// Generated from arch/offsets.cpp.\n#pragma once\n${text}\n")
