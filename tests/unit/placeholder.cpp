// An empty program that builds and always exits with status zero.
int main(){}
