// Keeps the shell library non-empty before its first module lands.
