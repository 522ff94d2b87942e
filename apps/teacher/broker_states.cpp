#include "apps/teacher/broker_states.hpp"

#include "core/native_export/native_export.hpp"
#include "core/native_files/native_files.hpp"
#include "core/native_lan/native_lan.hpp"
#include "core/native_lan/scan_bridge.hpp"
#include "core/native_photos/photo_broker.hpp"
#include "core/native_print/native_print.hpp"
#include "core/native_print_ios/native_print_ios.hpp"

#include <memory>

namespace teacher {

void register_broker_states(framework::AppBuilder& builder)
{
    builder.manage<core::NativeFileBroker>();
    builder.manage<core::NativePrintBroker>();
    builder.manage<std::shared_ptr<core::NativeIOSPrintBroker>>(std::make_shared<core::NativeIOSPrintBroker>());
    builder.manage<core::NativeLanBroker>();
    builder.manage<std::shared_ptr<core::NativeScanBroker>>(std::make_shared<core::NativeScanBroker>());
    builder.manage<core::NativePhotosBroker>(core::new_photo_broker(core::new_no_monotonic_clock(), core::PhotoMode::Photos));
    builder.manage<core::NativeCameraBroker>(core::new_photo_broker(core::new_no_monotonic_clock(), core::PhotoMode::Camera));
    builder.manage<std::shared_ptr<core::NativeExportBroker>>(std::make_shared<core::NativeExportBroker>());
}

} // namespace teacher
