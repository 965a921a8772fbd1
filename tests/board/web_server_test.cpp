// The boards' web server alone, with a handler of the test's own: the limits it keeps
// whatever the handler is.

#include <gtest/gtest.h>

#include "tests/board/web_client.h"
#include "tools/board/web_server.h"

namespace klv::tools {

namespace {}  // namespace

}  // namespace klv::tools
