#include "config.h"
#include "stores/audit_log.h"
#include "ui/application.h"
#include "ui/main_window.h"
#include "ui/theme_manager.h"
#include "utils/process_signals.h"
#ifdef UPDATE_SYSTEM_AVAILABLE
#include "ui/update_dialogs.h"
#endif

#include <QApplication>

int main(int argc, char* argv[]) {
    ignore_broken_pipe_signal();
    setup_logging();
    config();
    install_audit_log();

    QApplication app(argc, argv);
    // SIGTERM, SIGINT, SIGHUP: windows closed as by the user (workers stopped, the connection
    // closed), then the audit records still unsaved are written below.
    install_termination_handlers([](int signal) {
        QCoreApplication::exit(128 + signal);
        QApplication::closeAllWindows();
    });
    set_application_identity();
    install_qt_translation(app);
    setup_icon_theme();
    get_theme_manager().apply_theme();
#ifdef UPDATE_SYSTEM_AVAILABLE
    install_update_presenter();
#endif

    MainWindow window;
    window.show();
    const int exit_code = QApplication::exec();
    get_audit_logger().flush();
    return exit_code;
}
