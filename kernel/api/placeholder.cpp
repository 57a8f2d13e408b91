// Temporary translation unit until the first export family lands.
