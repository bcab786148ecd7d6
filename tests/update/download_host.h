// The update tests know the loopback download host by its old names.
#pragma once

#include "tools/devservice/download_host.h"

namespace updatetest {
using devservice::DownloadHost;
using devservice::Fault;
} // namespace updatetest
