// Stands in for a framework library of the other configuration: only its
// soname matters, the module linked against it is refused before it loads.
int otherFrameworkAnchor() { return 1; }
