// Guarded: kept apart from fatal_error.h only to keep the interface short.
#pragma once

#include <exception>
#include <new>

#include "app/program.h"

namespace tolvane::gtk {

template <typename Body>
void Guarded(Body&& body) noexcept {
  try {
    body();
  } catch (const std::bad_alloc&) {
    // The failed request's size is not known here.
    FatalError(MessageOutOfMemory(0));
  } catch (const std::exception& error) {
    FatalError(ByteText(error.what()));
  } catch (...) {
    FatalError(ByteText("unknown exception"));
  }
}

}  // namespace tolvane::gtk
