// The host's error handler: every framework fault that reaches the host, from
// its own code or from a module, becomes one line on stderr,
//
//   veltrane: TEXT [KEY] (SOURCE:LINE)
//
// and is freed. Installed once at start-up:
//
//   HostErrorHandler& handler = HostErrorHandler::install();
//   catch (QorException* e) { handler.handleException(e, 0); return 1; }
#pragma once

#include "Qor/BaseEnv.h"

class HostErrorHandler : public QorErrorHandler {
public:
  static HostErrorHandler& install();

  void handleException(QorException* e, int context) override;
  // How many faults have been reported so far.
  long reports() const { return reported; }

private:
  long reported = 0;
};
