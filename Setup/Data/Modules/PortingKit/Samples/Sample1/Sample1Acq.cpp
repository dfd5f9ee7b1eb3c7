#include "Sample1Acq.h"
// Being written: construction, selection, frame synthesis and grab control.
