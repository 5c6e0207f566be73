/*
 * Exports SourceCode, whose only content is its scriptURL constant.
 */
#include "runtime/modules/source_code.h"

namespace vexari::runtime {

VEXARI_EXPORT_MODULE(SourceCode)

}  // namespace vexari::runtime
