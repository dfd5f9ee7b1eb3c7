// The core library's environment: the installation root and the error handler.
//
//   QorString cameraFile(QorBaseEnv::veltranePath().string() + "/Drivers/Sample/Sample.cam");
//   QorBaseEnv::errorHandler(QorTSmartP<QorErrorHandler>(QorTNullP<QorErrorHandler>(0)))
//       .handleException(e, 0);
#pragma once

#include "Platform/Export.h"
#include "Qor/Exception.h"
#include "Qor/Object.h"
#include "Qor/SmartPointer.h"
#include "Qor/String.h"

class QOR_API QorErrorHandler : public QorObject {
public:
  ~QorErrorHandler() override;
  // Reports `e` and takes it over: the handler frees it.
  virtual void handleException(QorException* e, int context);
};

// The process-wide settings of the core library, all static.
class QOR_API QorBaseEnv {
public:
  // The installation root. Until set, $VELTRANE_PATH, else empty.
  static const QorString& veltranePath();
  static void setVeltranePath(const QorString& root);

  // With an empty pointer: the handler to report through. With a handler:
  // installs it (the environment keeps a counted reference) and returns it.
  // The default handler writes "TEXT [KEY] (SOURCE:LINE)" to stderr.
  static QorErrorHandler& errorHandler(QorTSmartP<QorErrorHandler> handler);
};
