#include "data_exchange.h"

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QComboBox>
#include <QLabel>

int FindComboPrefix(const QComboBox& combo, const QString& text) {
    for (int i = 0; i < combo.count(); ++i) {
        if (combo.itemText(i).startsWith(text, Qt::CaseInsensitive)) return i;
    }
    return -1;
}

void ApplyComboText(QComboBox& combo, const QString& text) {
    // Every refresh comes here, once per decoded frame while data flows:
    // setting an edit text lays it out and repaints the combo even when it
    // is unchanged, so only a change is applied.
    const int index = FindComboPrefix(combo, text);
    if (index >= 0) {
        if (combo.currentIndex() != index) combo.setCurrentIndex(index);
        // Also when the index was already current: the edit text may differ.
        if (combo.currentText() != combo.itemText(index)) combo.setEditText(combo.itemText(index));
    } else if (combo.currentText() != text) {
        combo.setEditText(text);
    }
}

namespace {

bool HoldsWindowFocus(const QWidget& control) {
    const QWidget* focus = control.window()->focusWidget();
    return focus && (focus == &control || control.isAncestorOf(focus));
}

}  // namespace

void DataExchange::BindText(QLabel* control, QString* member) {
    m_bindings.emplace_back(Text{control, member});
}

void DataExchange::BindComboText(QComboBox* control, QString* member) {
    auto last = std::make_shared<ComboShown>();
    // An edited list may resolve the same text to another entry.
    const QAbstractItemModel* model = control->model();
    const auto forget = [last] { last->valid = false; };
    QObject::connect(model, &QAbstractItemModel::dataChanged, control, forget);
    QObject::connect(model, &QAbstractItemModel::rowsInserted, control, forget);
    QObject::connect(model, &QAbstractItemModel::rowsRemoved, control, forget);
    QObject::connect(model, &QAbstractItemModel::rowsMoved, control, forget);
    QObject::connect(model, &QAbstractItemModel::layoutChanged, control, forget);
    QObject::connect(model, &QAbstractItemModel::modelReset, control, forget);
    m_bindings.emplace_back(ComboText{control, member, std::move(last)});
}

void DataExchange::BindCheck(QAbstractButton* control, int* member) {
    m_bindings.emplace_back(Check{control, member});
}

void DataExchange::Write(const ComboText& b) {
    QComboBox& combo = *b.control;
    ComboShown& last = *b.last;
    // An editable combo's text and index come without a copy of any entry.
    if (last.valid && last.model == combo.model() && last.text == *b.member &&
        last.index == combo.currentIndex() && last.shown == combo.currentText())
        return;
    ApplyComboText(combo, *b.member);
    last = ComboShown{true, *b.member, combo.model(), combo.currentIndex(), combo.currentText()};
}

void DataExchange::Exchange(bool save) const {
    struct Exchanger {
        bool save;
        void operator()(const Text& b) const {
            if (save)
                *b.member = b.control->text();
            else if (b.control->text() != *b.member)
                b.control->setText(*b.member);
        }
        void operator()(const ComboText& b) const {
            if (save)
                *b.member = b.control->currentText();
            else if (!HoldsWindowFocus(*b.control))
                Write(b);
        }
        void operator()(const Check& b) const {
            if (save)
                *b.member = b.control->isChecked() ? 1 : 0;
            else if (b.control->isChecked() != (*b.member != 0))
                b.control->setChecked(*b.member != 0);
        }
    };
    for (const auto& binding : m_bindings) std::visit(Exchanger{save}, binding);
}
