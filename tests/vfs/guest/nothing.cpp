// The smallest program: what it costs to start and end one.
int main(int, char**, char**)
{
    return 0;
}
