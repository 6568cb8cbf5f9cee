#pragma once
// FileDescriptor: the platform's descriptor owner (sysutil/file_descriptor.hpp).

#include "sysutil/file_descriptor.hpp"

namespace korvane {

using sysutil::FileDescriptor;

}  // namespace korvane
