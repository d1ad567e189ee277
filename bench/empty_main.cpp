// Does nothing: timed as a whole process, it is what loading the shared libraries
// it was linked to costs at every start of a program linked the same way.
int main()
{
    return 0;
}
