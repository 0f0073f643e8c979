// The everyday tools, one program under many names: each is chosen by the name it was started with.
#pragma once

using tool_main = int (*)(int argc, char** argv);

struct tool {
    const char* name;
    tool_main run;
    const char* usage;
};

int usage_error(const char* name);

int ls_main(int argc, char** argv);
int cat_main(int argc, char** argv);
int echo_main(int argc, char** argv);
int cp_main(int argc, char** argv);
int mv_main(int argc, char** argv);
int rm_main(int argc, char** argv);
int mkdir_main(int argc, char** argv);
int ln_main(int argc, char** argv);
int chmod_main(int argc, char** argv);
int ps_main(int argc, char** argv);
int kill_main(int argc, char** argv);
int mount_main(int argc, char** argv);
int umount_main(int argc, char** argv);
int df_main(int argc, char** argv);
int dmesg_main(int argc, char** argv);
int date_main(int argc, char** argv);
int sleep_main(int argc, char** argv);
int sync_main(int argc, char** argv);
int poweroff_main(int argc, char** argv);
int reboot_main(int argc, char** argv);
int true_main(int argc, char** argv);
int false_main(int argc, char** argv);

// Copies one file to another path; 0 or 1 after a message. A copy onto the source itself is refused, and
// with `remove_partial` a copy that fails leaves no target.
int copy_file(const char* name, const char* from, const char* to, bool remove_partial);
// `to`, or `to`/the last part of `from` when `to` is a directory.
const char* target_path(const char* from, const char* to, char* buffer, unsigned size);
