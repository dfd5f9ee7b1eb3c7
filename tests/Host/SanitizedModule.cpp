// A module built with AddressSanitizer in every configuration: a release host
// must refuse it before loading it (the runtime would end the process).
extern "C" __attribute__((visibility("default"))) int sanitizedModuleMarker() { return 1; }
