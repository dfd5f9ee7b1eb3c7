// What the embedding library's tests share beside HostTestSupport.h.
#pragma once

#include <gtest/gtest.h>

#include "Veltrane/Host.h"

// The error a call raises, or a failure when it raises none.
template <class Call>
veltrane::Error errorOf(Call&& call) {
  try {
    call();
  } catch (const veltrane::Error& error) {
    return error;
  }
  ADD_FAILURE() << "no error raised";
  return veltrane::Error("", "", "", 0);
}
