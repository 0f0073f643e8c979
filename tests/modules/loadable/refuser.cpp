// A module that needs the provider and whose start-up fails, so that it is left loaded but not running.
extern "C" {
int printk(const char* format, ...);
extern int provider_total;

int init_module()
{
    printk("refuser: refusing at %d\n", provider_total);
    return -1;
}
}
