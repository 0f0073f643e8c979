// A module that others build on: it keeps a count and exports a way to add to it.
extern "C" {
int printk(const char* format, ...);

int provider_total = 40;

int provider_add(int amount)
{
    provider_total += amount;
    return provider_total;
}

int init_module()
{
    printk("provider: loaded with %d\n", provider_total);
    return 0;
}

void cleanup_module()
{
    printk("provider: unloaded at %d\n", provider_total);
}
}
