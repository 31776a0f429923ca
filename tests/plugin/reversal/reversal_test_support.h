// Small helpers shared by the reversal tests.
#ifndef TESTS_PLUGIN_REVERSAL_REVERSAL_TEST_SUPPORT_H
#define TESTS_PLUGIN_REVERSAL_REVERSAL_TEST_SUPPORT_H

#include <exception>
#include <functional>
#include <string>

#include "video_filter_interface.h"

namespace reversal_test {

// The host error's text that action raises; "(no error)" when it returns,
// "(other exception)" for anything that is no host error.
inline std::string HostErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const AvisynthError& error) {
    return error.msg;
  } catch (...) {
    return "(other exception)";
  }
  return "(no error)";
}

}  // namespace reversal_test

#endif
