// vorn-mcp: the Model Context Protocol server over the meeting library.

int main() { return 0; }
