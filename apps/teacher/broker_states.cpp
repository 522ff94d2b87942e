#include "apps/teacher/broker_states.hpp"

#include "core/native_export/export_broker.hpp"
#include "core/native_files/native_files.hpp"
#include "core/native_lan/native_lan.hpp"
#include "core/native_lan/scan_bridge.hpp"
#include "core/native_photos/photo_broker.hpp"
#include "core/native_print/native_print.hpp"
#include "core/native_print_ios/native_print_ios.hpp"

#include <memory>

namespace teacher {

// A shared broker, whose tasks keep their own reference past their command, is
// managed as its `std::shared_ptr` handle; a broker held as a value is reached
// only through the lookup, by its tasks too.
void register_broker_states(framework::AppBuilder& builder)
{
    builder.manage<core::files::NativeFileBroker>();
    builder.manage<core::desktop_print::NativePrintBroker>();
    builder.manage<core::print_ios::PrintBrokerHandle>(std::make_shared<core::print_ios::NativeIOSPrintBroker>());
    builder.manage<core::lan::NativeLanBroker>();
    builder.manage<core::lan::ScanBrokerHandle>(std::make_shared<core::lan::NativeScanBroker>());
    builder.manage<core::photos::PhotosBrokerHandle>(core::photos::new_photo_broker<core::photos::NativePhotosBroker>(core::mobile_wait::new_no_monotonic_clock()));
    builder.manage<core::photos::CameraBrokerHandle>(core::photos::new_photo_broker<core::photos::NativeCameraBroker>(core::mobile_wait::new_no_monotonic_clock()));
    builder.manage<core::exporting::ExportBrokerHandle>(std::make_shared<core::exporting::NativeExportBroker>());
}

} // namespace teacher
