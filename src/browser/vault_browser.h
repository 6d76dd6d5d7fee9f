#pragma once

#include <QPointer>
#include <QStringList>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QEvent;
class QKeyEvent;
class QShowEvent;
class QAction;
class QLabel;
class QMenu;
class QPushButton;
class QModelIndex;
class QAbstractItemView;
class QStackedWidget;
class QToolButton;
class QTreeView;
class QPoint;

namespace calcvault {

class Dialogs;
class FileListModel;
class FolderTreeModel;
class GalleryView;
class SealedReader;
class ThumbnailLoader;
class VaultState;

// The vault face: toolbar, folder tree, path label and file list over the
// vault index. New folders and moves go through the state's operations;
// every other operation is handed to the window through a signal.
class VaultBrowser : public QWidget {
    Q_OBJECT
public:
    VaultBrowser(VaultState& state, Dialogs& dialogs, QWidget* parent = nullptr);

    // Rebuilds the folder tree from the index (root row first, every row
    // expanded). A folder whose "parent" names no folder of the index is shown
    // at the top level, and a loop of "parent" links is cut at the folder that
    // closes it, which is shown at the top level: every folder gets one row.
    void refresh_folder_tree();
    // Selects a folder-tree row ("root" or a folder id), which runs
    // on_folder_select; a missing row falls back to "root".
    void select_folder(const std::string& id);
    // Takes the first selected folder-tree row as the current folder, updates
    // the path label (the row's place in the tree) and the file list.
    void on_folder_select();
    // Rebuilds the file list for the current folder.
    void refresh_file_list();
    // The folder the file list shows: "root" or a folder's node id. It
    // outlives a lock and is reset by the root selection of the next opening.
    const std::string& current_folder_id() const { return current_folder_id_; }
    // The stored "parent" for items created in the current folder: "" for
    // "root", else the folder's id.
    std::string current_parent() const {
        return current_folder_id_ == "root" ? std::string() : current_folder_id_;
    }
    // Where the face learns which files have an opened copy (the session's
    // registry of opened copies); none until it is given.
    void set_open_nodes_source(std::function<std::set<std::string>()> source);
    // Marks the file list's rows of files that have an opened copy (their
    // "type" cell reads "קובץ פתוח"), unmarks the others, and shows each
    // file's size as the index now has it (a sealed-back change may alter it).
    void mark_open_files();
    // Removes every row of both panes (on lock).
    void clear_panes();

    // The gallery: the current folder's files as thumbnails, in place of the
    // list, over the same rows and selection (the button "תצוגת גלריה").
    void set_gallery_shown(bool shown);
    bool gallery_shown() const;
    // Where the gallery gets a reader of a stored file's plaintext (the
    // session's, while the vault is open); without one every file keeps its
    // type's icon.
    void set_reader_source(std::function<std::unique_ptr<SealedReader>(const std::string&)> source);
    // A lock begins: the thumbnails' work stops and they are forgotten.
    void drop_thumbnails();

    void on_file_double_click();
    // The entries the context menu would offer for the current selection
    // (empty: no menu). show_context_menu pops up a menu with them.
    QStringList context_menu_entries() const;
    // The same entries as the menu's actions, in their order.
    QList<QAction*> context_menu_actions() const;
    void show_context_menu(const QPoint& global_pos);
    // The keyboard's way to the menu (the menu key, Shift+F10): at the first
    // selected row.
    void show_context_menu_at_selection();
    // Moving items: a primary press in the file list records its selection
    // as the payload; a drop (or a primary release) over a folder-tree row
    // moves the payload there. A press in the list that ends without a drop
    // discards the payload, so a later click on a folder only opens it.
    void on_drag_start();
    // Moves the payload into the folder-tree row at height y (folder-tree
    // viewport coordinates), refusing moves into the item itself or below it.
    void on_drop_to_folder(int y);
    void create_folder();

    // Selected file-list row ids, in list order.
    std::vector<std::string> selected_ids() const;

    // The folder-tree row of "root" or a folder id; invalid when there is none.
    QModelIndex folder_row(const std::string& id) const;
    // The pop-up menu last opened by show_context_menu while it is open.
    QMenu* context_menu() const;

    // The panes: views over item models, so that rows are made only when
    // shown.
    QTreeView* folder_tree() const { return folder_tree_; }
    QTreeView* file_tree() const { return file_tree_; }
    GalleryView* gallery() const { return gallery_; }
    // The view of the current folder shown now: the list or the gallery.
    QAbstractItemView* file_view() const;
    ThumbnailLoader* thumbnails() const { return thumbnails_; }
    QToolButton* gallery_button() const { return btn_gallery_; }
    FolderTreeModel* folder_model() const { return folder_model_; }
    FileListModel* file_model() const { return file_model_; }
    QLabel* path_label() const { return lbl_current_path_; }
    QPushButton* add_files_button() const { return btn_add_files_; }
    QPushButton* add_directory_button() const { return btn_add_directory_; }
    QPushButton* new_folder_button() const { return btn_new_folder_; }
    QPushButton* lock_button() const { return btn_lock_; }
    QPushButton* change_passcode_button() const { return btn_change_passcode_; }
    QPushButton* extract_all_button() const { return btn_extract_all_; }
    QPushButton* health_check_button() const { return btn_health_check_; }

    // The drag payload: the ids selected when the last primary press in the
    // file list began.
    const std::optional<std::vector<std::string>>& drag_payload() const { return drag_data_; }

signals:
    void add_files_requested();
    void add_directory_requested();
    void new_folder_created();
    void lock_requested();
    void change_passcode_requested();
    void extract_all_requested();
    void health_check_requested();
    void open_file_requested(const QString& node_id);
    // "הצג" in the menu, or Space on a file: the built-in viewer.
    void view_file_requested(const QString& node_id);
    void close_copy_requested(const QString& node_id);
    // Files and folders from another program (a file manager's drag) were
    // dropped on the file list (folder_id: the current folder) or on a
    // folder-tree row (that row's "root" or folder id).
    void files_dropped(const QStringList& paths, const QString& folder_id);
    void extract_requested(const QStringList& node_ids);
    void delete_requested(const QStringList& node_ids);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    // The file list takes the keyboard when the face is shown.
    void showEvent(QShowEvent* event) override;

private:
    void setup_vault_ui();
    // Starts a real drag of the file list's selection (called by the file
    // list when the pointer moves far enough with the primary button held).
    void start_file_drag();
    // The built-in viewer for the one selected file (Space, "הצג").
    void view_selected();
    // Return, Delete, Space, the menu key and Shift+F10 in the file list; true when
    // the key was used.
    bool handle_list_key(QKeyEvent* event);
    // Gives the loader the current folder's rows while the gallery shows.
    void show_folder_thumbnails();
    friend class FileListWidget;

    VaultState& state_;
    Dialogs& dialogs_;
    std::string current_folder_id_ = "root";
    std::function<std::set<std::string>()> open_nodes_;
    // The context menu's entries, made and wired once; they act on the rows
    // selected when the menu opened.
    QAction* act_open_ = nullptr;
    QAction* act_view_ = nullptr;
    QAction* act_close_copy_ = nullptr;
    QAction* act_extract_ = nullptr;
    QAction* act_delete_ = nullptr;
    QStringList menu_ids_;
    // Moves the items into the folder ("root" or a folder id) through the
    // state, which refuses a folder into itself or below it; true when
    // anything moved (the panes are then rebuilt).
    std::set<std::string> open_nodes() const;
    bool move_into(const std::vector<std::string>& ids, const std::string& target);
    // The folder-tree row at height y of its viewport.
    QModelIndex folder_row_at(int y) const;
    // The first selected folder-tree row in the tree's order.
    QModelIndex first_selected_folder() const;

    QTreeView* folder_tree_ = nullptr;
    QTreeView* file_tree_ = nullptr;
    QStackedWidget* file_views_ = nullptr;
    GalleryView* gallery_ = nullptr;
    ThumbnailLoader* thumbnails_ = nullptr;
    QToolButton* btn_gallery_ = nullptr;
    std::function<std::unique_ptr<SealedReader>(const std::string&)> reader_source_;
    // Files whose thumbnails an opened copy may have changed.
    std::set<std::string> thumbs_of_open_;
    FolderTreeModel* folder_model_ = nullptr;
    FileListModel* file_model_ = nullptr;
    QLabel* lbl_current_path_ = nullptr;
    QPushButton* btn_add_files_ = nullptr;
    QPushButton* btn_add_directory_ = nullptr;
    QPushButton* btn_new_folder_ = nullptr;
    QPushButton* btn_lock_ = nullptr;
    QPushButton* btn_change_passcode_ = nullptr;
    QPushButton* btn_extract_all_ = nullptr;
    QPushButton* btn_health_check_ = nullptr;
    std::optional<std::vector<std::string>> drag_data_;
    QPointer<QMenu> context_menu_;
};

}  // namespace calcvault
