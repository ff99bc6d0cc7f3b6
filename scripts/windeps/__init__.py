"""The Windows libraries: Debian source packages named by windows-deps.lock,
fetched from the machine's own mirrors, checked and built into a cache."""
