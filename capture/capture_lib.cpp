// Keeps the capture library non-empty before its first module lands.
