#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QMainWindow>
#include <QString>
#include <QStringList>

#include "vault/vault_index.h"
#include "vault/vault_state.h"

class QWidget;

namespace calcvault {

class Dialogs;
class VaultBrowser;

// The one application window: the calculator face, the vault face, and the
// transitions between them. The vault's shared state (paths, DEK, index,
// opened-files registry, state lock) comes from VaultState.
class CalculatorVaultApp : public QMainWindow, public VaultState {
    Q_OBJECT
public:
    // `home` is the user's home folder; `dialogs` answers every modal question.
    CalculatorVaultApp(const std::filesystem::path& home, std::shared_ptr<Dialogs> dialogs,
                       QWidget* parent = nullptr);
    ~CalculatorVaultApp() override;

    std::string calc_mode = "normal";
    std::string temp_setup_pin;

    // Shows the modal progress window and runs task_func on a worker thread;
    // on_complete_func then runs on the UI thread (also when the task threw).
    void run_with_progress(const QString& title, const QString& message, std::function<void()> task_func,
                           std::function<void()> on_complete_func = {});

    Dialogs& dialogs() { return *dialogs_; }
    VaultBrowser* browser() { return vault_frame_; }

    // Vault operations (app_operations.cpp).
    void add_files();
    void add_directory();
    void open_file_watchdog(const std::string& node_id, const NodeRecord& data);
    void extract_selected(const std::vector<std::string>& node_ids);
    void extract_entire_vault();
    void delete_selected(const std::vector<std::string>& node_ids);
    // Reconciles opened copies; runs in the lock's task before its save.
    void sync_temp_files();

private:
    std::shared_ptr<Dialogs> dialogs_;
    VaultBrowser* vault_frame_ = nullptr;
};

}  // namespace calcvault
