#pragma once
// The binding table behind UpdateData: members bound to controls, exchanged
// in table order, in one direction per call.
//   save == true  (UpdateData(TRUE)):  controls -> members
//   save == false (UpdateData(FALSE)): members -> controls
#include <QString>
#include <memory>
#include <variant>
#include <vector>

class QAbstractButton;
class QAbstractItemModel;
class QComboBox;
class QLabel;

// The combo's list entry that a text selects: the first, searching from
// index 0, whose text begins with it (case-insensitively); -1 if none does.
int FindComboPrefix(const QComboBox& combo, const QString& text);

// Shows text in the combo: selects FindComboPrefix's entry, or, if there is
// none, makes text the combo's edit text.
void ApplyComboText(QComboBox& combo, const QString& text);

class DataExchange {
  public:
    void BindText(QLabel* control, QString* member);
    // A combo's text. While the combo holds its window's focus, writing
    // leaves it alone: what the operator is typing is never overwritten by
    // a refresh.
    void BindComboText(QComboBox* control, QString* member);
    // A check box's state as 0 or 1.
    void BindCheck(QAbstractButton* control, int* member);

    void Exchange(bool save) const;
    bool empty() const { return m_bindings.empty(); }

  private:
    struct Text {
        QLabel* control;
        QString* member;
    };
    // What the combo showed after the binding last wrote to it. A write of
    // the same text to a combo still showing that, with the same list, would
    // change nothing, and it comes once per decoded frame: it is skipped
    // rather than walking the list's texts again.
    struct ComboShown {
        bool valid = false;
        QString text;  // the member's text that was applied
        const QAbstractItemModel* model = nullptr;
        int index = -1;
        QString shown;
    };
    struct ComboText {
        QComboBox* control;
        QString* member;
        std::shared_ptr<ComboShown> last;  // shared with the list's change signals
    };
    struct Check {
        QAbstractButton* control;
        int* member;
    };
    static void Write(const ComboText& b);

    std::vector<std::variant<Text, ComboText, Check>> m_bindings;
};
