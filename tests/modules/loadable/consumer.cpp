// A module that needs another: its start-up calls into the provider and into the kernel.
extern "C" {
int printk(const char* format, ...);
int provider_add(int amount);
extern int provider_total;
unsigned long get_module_symbol(const char* module_name, const char* symbol_name);

int consumer_seen = 0;

int init_module()
{
    consumer_seen = provider_add(2);
    unsigned long own = get_module_symbol("consumer", "consumer_seen");
    printk("consumer: provider says %d, total %d, own symbol %s\n", consumer_seen, provider_total,
           own == reinterpret_cast<unsigned long>(&consumer_seen) ? "found" : "missing");
    return 0;
}

void cleanup_module()
{
    printk("consumer: gone\n");
}
}
