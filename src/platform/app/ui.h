// The UI model: screen, views, view controllers with presentation, alert controllers,
// windows and the shared application, one header each, all included here.
#pragma once

#include "platform/app/application_main.h"
#include "platform/app/ui_alert_action.h"
#include "platform/app/ui_alert_controller.h"
#include "platform/app/ui_application.h"
#include "platform/app/ui_application_delegate.h"
#include "platform/app/ui_geometry.h"
#include "platform/app/ui_screen.h"
#include "platform/app/ui_video_view.h"
#include "platform/app/ui_view.h"
#include "platform/app/ui_view_controller.h"
#include "platform/app/ui_window.h"
#include "platform/app/window_system.h"
