// Byte streams for the console's terminal emulation, shared by the guest that writes them to a console
// and the host that feeds them to the reference terminal.
#pragma once

namespace streams {

using length_t = decltype(sizeof 0);

inline constexpr unsigned rows = 30, cols = 40;

struct stream_case {
    const char* name;
    const char* bytes;
};

// Each case starts from a reset, cleared screen with the cursor at home.
inline constexpr stream_case cases[] = {
    {"text", "hello, world"},
    {"newlines", "one\r\ntwo\r\n\tthree\rT"},
    {"cup", "\033[5;10Hx\033[Hy\033[;3Hz"},
    {"clamp", "\033[99;99Ha\033[0;0Hb\033[3;1H\033[9Dc\033[200Cd"},
    {"relative", "\033[10;10H\033[3Aa\033[2Bb\033[4Cc\033[6Dd\033[2Ee\033[Ff"},
    {"columns", "\033[7Ga\033[12`b\033[5dc"},
    {"erase display", "aaaa\r\nbbbb\r\ncccc\033[2;3H\033[J"},
    {"erase above", "aaaa\r\nbbbb\r\ncccc\033[2;3H\033[1J"},
    {"erase all", "aaaa\r\nbbbb\033[2;2H\033[2J"},
    {"erase line", "abcdefgh\033[1;4H\033[K\r\nabcdefgh\033[2;4H\033[1K\r\nabcdefgh\033[3;4H\033[2K"},
    {"erase chars", "abcdefgh\033[1;3H\033[3X\r\n123456\033[2;2H\033[X"},
    {"insert delete chars", "abcdefgh\033[1;3H\033[2@XY\r\nabcdefgh\033[2;3H\033[3P"},
    {"insert delete lines", "1\r\n2\r\n3\r\n4\033[2;1H\033[L\033[4;1H\033[2M"},
    {"wrap", "\033[1;39Habcd"},
    {"no wrap", "\033[?7l\033[1;38Habcdef\033[?7h"},
    {"scroll", "\033[30;1Hbottom\n\n\nx"},
    {"region", "\033[5;10r\033[10;1Hlow\n\nlower\033[5;1H\033Mhigh"},
    {"origin", "\033[5;10r\033[?6h\033[Ha\033[20;5Hb\033[?6l\033[Hc"},
    {"index", "\033[30;1Ha\033Db\033E\033Mc"},
    {"save restore", "\033[3;4H\0337\033[10;10Hx\0338y"},
    {"tabs", "\ta\tb\033[1;20H\033H\r\tc\tx\033[3g\r\n\ty"},
    {"tab clear", "\033[1;9H\033[g\r\tq"},
    {"backspace", "abc\b\bX\b\b\b\bY"},
    {"rendition", "\033[1;4;7mbold\033[0m \033[31;42mcolour\033[m"},
    {"alignment", "x\033#8"},
    {"cancel", "\033[5\030;5Ha\033[3\032b"},
    {"controls ignored", "a\177b\033[1;5H\033dc"},
    {"reset", "junk\033[5;5Hmore\033cafter"},
};

// Behaviour of this console that the reference terminal does not share, with the first row and the
// cursor that it leaves.
struct own_case {
    const char* name;
    const char* bytes;
    const char* first_row;
    unsigned x, y;
};

inline constexpr own_case own_cases[] = {
    // A sixteenth separator ends the sequence, and what follows is text.
    {"sixteen separators", "\033[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17Hz", "17Hz", 4, 0},
    // Lines inserted or deleted on the last row of the region leave it alone.
    {"insert on last row", "\033[1;3rab\033[3;1Hlast\033[L\033[M\033[r", "ab", 0, 0},
    // Through the IBM table, codes outside the acted-on set show as glyphs, and shift out adds the others
    // but escape; the other tables have no glyph for them.
    {"control glyphs", "\033(U\033)U\001\016\007\017\002\033(B\033)0", "\001\007\002", 3, 0},
    {"control codes in Latin-1", "\001\016\007\017\002", "", 0, 0},
    {"save restore sequences", "\033[2;3H\033[s\033[Hz\033[uw", "z", 3, 1},
    // Parameters have 32 bits and no limit; a move stops at the screen's edge, however far it asks.
    {"far down", "\033[6;1H\033[2147483647Bx", "", 1, 29},
    {"far up", "\033[6;3H\033[4294967295Ax", "  x", 3, 0},
    {"far right", "\033[2147483648Cx", "                                       x", 39, 0},
    {"far left", "\033[1;10H\033[4294967295Dx", "x", 1, 0},
    {"far rows down", "\033[1;5H\033[2147483647E", "", 0, 29},
    {"far rows up", "\033[6;5H\033[4294967295F", "", 0, 0},
    {"far column", "\033[4294967295Gx", "                                       x", 39, 0},
    {"far row", "\033[1;4H\033[2147483649d", "", 3, 29},
    {"far position", "\033[4294967295;2147483649H", "", 39, 29},
    {"far row in the region", "\033[5;10r\033[?6h\033[4294967295d", "", 0, 9},
    {"far counts", "abcdef\033[1;3H\033[4294967295X\033[4294967295@\033[4294967295P", "ab", 2, 0},
};

// A reproducible stream of printable text, line ends and sequences whose meaning both terminals share.
struct random_stream {
    unsigned long long state;

    unsigned next(unsigned below)
    {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return unsigned(state >> 33) % below;
    }

    // Fills `to` with a NUL-ended stream of at most `size` - 1 bytes.
    void fill(char* to, length_t size)
    {
        length_t n = 0;
        auto put = [&](const char* text) {
            while (*text && n + 1 < size)
                to[n++] = *text++;
        };
        auto number = [&](unsigned value) {
            char digits[12];
            int k = 0;
            do {
                digits[k++] = char('0' + value % 10);
                value /= 10;
            } while (value);
            while (k && n + 1 < size)
                to[n++] = digits[--k];
        };
        while (n + 24 < size) {
            switch (next(16)) {
            case 0:
                put("\r\n");
                break;
            case 1:
                put("\n");
                break;
            case 2:
                put("\t");
                break;
            case 3:
                put("\b");
                break;
            case 4:
                put("\033[");
                number(next(rows + 3));
                put(";");
                number(next(cols + 3));
                put("H");
                break;
            case 5: {
                static const char finals[] = "ABCDEFGJKXd`@P";
                char sequence[2] = {finals[next(sizeof finals - 1)], 0};
                put("\033[");
                number(next(6));
                put(sequence);
                break;
            }
            case 6:
                put(next(2) ? "\0337" : "\0338");
                break;
            case 7:
                put(next(2) ? "\033D" : "\033M");
                break;
            default: {
                unsigned length = 1 + next(12);
                for (unsigned i = 0; i < length && n + 1 < size; i++)
                    to[n++] = char('!' + next(94));
                break;
            }
            }
        }
        to[n] = 0;
    }
};

inline constexpr unsigned random_cases = 6;
inline constexpr length_t random_length = 1500;

} // namespace streams
