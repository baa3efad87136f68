// Start-up of the quorvel server (being written).
int main() { return 0; }
