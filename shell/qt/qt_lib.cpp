// Keeps the Qt library non-empty before its first module lands.
