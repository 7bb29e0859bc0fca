// Whether the tests run under Wine, where a few Windows facilities behave otherwise.
#pragma once

namespace qv::helper::testing {

bool under_wine();

}  // namespace qv::helper::testing
