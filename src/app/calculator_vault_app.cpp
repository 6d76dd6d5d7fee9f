#include "app/calculator_vault_app.h"

#include "browser/dialogs.h"
#include "browser/vault_browser.h"

namespace calcvault {

CalculatorVaultApp::CalculatorVaultApp(const std::filesystem::path& home, std::shared_ptr<Dialogs> dialogs,
                                       QWidget* parent)
    : QMainWindow(parent), VaultState(home), dialogs_(std::move(dialogs)) {
    vault_frame_ = new VaultBrowser(*this, *dialogs_, this);
}

CalculatorVaultApp::~CalculatorVaultApp() = default;

void CalculatorVaultApp::run_with_progress(const QString&, const QString&, std::function<void()> task_func,
                                           std::function<void()> on_complete_func) {
    task_func();
    if (on_complete_func) on_complete_func();
}

}  // namespace calcvault
