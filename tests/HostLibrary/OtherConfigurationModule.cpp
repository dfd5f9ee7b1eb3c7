// A module linked against the framework library of the other configuration.
int otherFrameworkAnchor();

extern "C" __attribute__((visibility("default"))) int otherConfigurationModule() {
  return otherFrameworkAnchor();
}
