// The vault face's file operations: the questions on the UI thread, the work
// as background tasks.
#include "app/calculator_vault_app.h"

namespace calcvault {

void CalculatorVaultApp::add_files() {}
void CalculatorVaultApp::add_directory() {}
void CalculatorVaultApp::open_file_watchdog(const std::string&, const NodeRecord&) {}
void CalculatorVaultApp::extract_selected(const std::vector<std::string>&) {}
void CalculatorVaultApp::extract_entire_vault() {}
void CalculatorVaultApp::delete_selected(const std::vector<std::string>&) {}
void CalculatorVaultApp::sync_temp_files() {}

}  // namespace calcvault
