// A module whose start-up fails, so that it stays loaded but not running.
extern "C" {
int printk(const char* format, ...);

int init_module()
{
    printk("refuser: refusing\n");
    return -1;
}
}
