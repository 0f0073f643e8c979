// A program that ends at once; as init, the kernel must not live on without it.
int main(int, char**, char**)
{
    return 0;
}
