#include "browser/vault_browser.h"

#include "browser/dialogs.h"
#include "vault/vault_state.h"

namespace calcvault {

VaultBrowser::VaultBrowser(VaultState& state, Dialogs& dialogs, QWidget* parent)
    : QWidget(parent), state_(state), dialogs_(dialogs) {
    setup_vault_ui();
}

void VaultBrowser::setup_vault_ui() {}
void VaultBrowser::refresh_folder_tree() {}
void VaultBrowser::select_folder(const std::string&) {}
void VaultBrowser::on_folder_select() {}
void VaultBrowser::refresh_file_list() {}
void VaultBrowser::clear_panes() {}
void VaultBrowser::on_file_double_click() {}
QStringList VaultBrowser::context_menu_entries() const { return {}; }
void VaultBrowser::show_context_menu(const QPoint&) {}
void VaultBrowser::on_drag_start() {}
void VaultBrowser::on_drop_to_folder(int) {}
void VaultBrowser::create_folder() {}
std::vector<std::string> VaultBrowser::selected_ids() const { return {}; }

}  // namespace calcvault
