/*
 * Provides a table, a radio-button group and widgets that report clicks through std::function
 * hooks, with text passed as 8-bit strings converted through Latin-1. TStringGrid keeps row 0 in
 * the model but hidden, showing its text as the horizontal header instead. It lays a second table
 * view over the left edge that shares its model and selection model and shows only the first
 * FFixedCols columns, so those stay in place while the rest scrolls beneath. SyncFrozen copies
 * column widths, row heights, hidden rows and geometry onto that overlay after each resize, model
 * change or change of the fixed-column count.
 */
#include "app/Controls.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QFontMetrics>
#include <QHeaderView>
#include <QMouseEvent>
#include <QRadioButton>
#include <QScrollBar>
#include <QStyle>
#include <QTableView>
#include <QVBoxLayout>

namespace tilo {

namespace {

// Latin-1 maps each byte to one character, so any byte string passes through Q8 without loss.
QString Q8(const std::string& Text) { return QString::fromLatin1(Text.data(), static_cast<qsizetype>(Text.size())); }
std::string S8(const QString& Text) { return Text.toLatin1().toStdString(); }

}  // namespace

// ---- TStringGrid ----

TStringGrid::TStringGrid(QWidget* Parent) : QTableWidget(Parent), FFrozen(new QTableView(this)) {
    // Row 0 stays in the model but is shown as the header, so that it stays in view.
    horizontalHeader()->setMinimumSectionSize(1);
    horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);
    horizontalHeader()->setHighlightSections(false);
    verticalHeader()->hide();
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setWordWrap(false);
    // By pixels, so that what passes beneath the fixed columns is exactly what they hide.
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);

    // Sharing the model and the selection model makes a selected row show in both views.
    FFrozen->setModel(model());
    FFrozen->setSelectionModel(selectionModel());
    FFrozen->setFocusPolicy(Qt::NoFocus);
    FFrozen->setFrameShape(QFrame::NoFrame);
    FFrozen->verticalHeader()->hide();
    FFrozen->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    FFrozen->horizontalHeader()->setHighlightSections(false);
    FFrozen->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    FFrozen->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    FFrozen->setEditTriggers(QAbstractItemView::NoEditTriggers);
    FFrozen->setSelectionBehavior(QAbstractItemView::SelectRows);
    FFrozen->setSelectionMode(QAbstractItemView::SingleSelection);
    FFrozen->setWordWrap(false);
    FFrozen->setFont(font());
    // The main viewport goes beneath the overlay so that the fixed columns are drawn over the
    // scrolling cells.
    viewport()->stackUnder(FFrozen);
    // The two vertical scroll bars follow each other; setValue emits valueChanged only on a real
    // change, so the pair does not loop.
    connect(verticalScrollBar(), &QAbstractSlider::valueChanged, FFrozen->verticalScrollBar(),
            &QAbstractSlider::setValue);
    connect(FFrozen->verticalScrollBar(), &QAbstractSlider::valueChanged, verticalScrollBar(),
            &QAbstractSlider::setValue);
    connect(horizontalHeader(), &QHeaderView::sectionResized, this, [this] { SyncFrozen(); });
    connect(verticalHeader(), &QHeaderView::sectionResized, this,
            [this](int Row, int, int Size) { FFrozen->setRowHeight(Row, Size); });
    for (auto signal : {&QAbstractItemModel::columnsInserted, &QAbstractItemModel::columnsRemoved,
                        &QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(model(), signal, this, [this] { SyncFrozen(); });

    // Starts at 5 x 5 like the fixed setup expects, then hides row 0 as the header.
    setColumnCount(5);
    setRowCount(5);
    HideHeaderRow();
}

void TStringGrid::HideHeaderRow() {
    if (rowCount() == 0) return;
    setRowHidden(0, true);
    FFrozen->setRowHidden(0, true);
}

int32_t TStringGrid::FixedWidth() const {
    int32_t width = 0;
    // Only columns that exist count, so a fixed count above the column count sums all columns.
    for (int32_t c = 0; c < std::min(FFixedCols, columnCount()); ++c) width += columnWidth(c);
    return width;
}

void TStringGrid::SyncFrozen() {
    for (int32_t c = 0; c < columnCount(); ++c) {
        FFrozen->setColumnHidden(c, c >= FFixedCols);
        if (c < FFixedCols) FFrozen->setColumnWidth(c, columnWidth(c));
    }
    for (int32_t r = 0; r < rowCount(); ++r) {
        FFrozen->setRowHidden(r, isRowHidden(r));
        FFrozen->setRowHeight(r, rowHeight(r));
    }
    const int32_t width = FixedWidth();
    // With no fixed columns, or all of them zero-wide, the overlay is hidden.
    FFrozen->setVisible(width > 0);
    const QRect port = viewport()->geometry();
    const int32_t header = horizontalHeader()->isVisible() ? horizontalHeader()->height() : 0;
    // The overlay starts a header's height above the viewport so that its own header lies over the
    // main one; its width is clipped to the viewport.
    FFrozen->setGeometry(port.left(), port.top() - header, std::min(width, port.width()), port.height() + header);
    FFrozen->verticalScrollBar()->setValue(verticalScrollBar()->value());
}

void TStringGrid::resizeEvent(QResizeEvent* Event) {
    QTableWidget::resizeEvent(Event);
    SyncFrozen();
}

void TStringGrid::updateGeometries() {
    QTableWidget::updateGeometries();
    SyncFrozen();
}

void TStringGrid::scrollTo(const QModelIndex& Index, ScrollHint Hint) {
    // A fixed column is always in view: only its row needs scrolling to.
    const int32_t left = horizontalScrollBar()->value();
    QTableWidget::scrollTo(Index, Hint);
    // The base scroll may move sideways, which a fixed column does not need, so the earlier
    // horizontal position is restored.
    if (Index.column() < FFixedCols) {
        horizontalScrollBar()->setValue(left);
        return;
    }
    // Example: fixed width 80 and the cell's left edge at 50 gives hidden 30, so the view scrolls
    // 30 pixels further left and the cell starts at 80.
    const int32_t hidden = FixedWidth() - visualRect(Index).left();
    if (hidden > 0) horizontalScrollBar()->setValue(horizontalScrollBar()->value() - hidden);
}

void TStringGrid::SetColCount(int32_t Value) {
    const int32_t old = columnCount();
    // A negative count is clamped to 0; when shrinking, the styling loop does not run.
    setColumnCount(std::max(Value, 0));
    for (int32_t c = old; c < Value; ++c)
        for (int32_t r = 0; r < rowCount(); ++r) StyleCell(c, r);
}

void TStringGrid::SetRowCount(int32_t Value) {
    const int32_t old = rowCount();
    setRowCount(std::max(Value, 0));
    // Row 0 may be new after growing from zero rows, so it is hidden again.
    HideHeaderRow();
    for (int32_t r = old; r < Value; ++r)
        for (int32_t c = 0; c < columnCount(); ++c) StyleCell(c, r);
}

void TStringGrid::SetFixedCols(int32_t Value) {
    FFixedCols = Value;
    // Every cell is restyled, since moving the fixed boundary changes which cells are selectable
    // and coloured as fixed.
    for (int32_t r = 0; r < rowCount(); ++r)
        for (int32_t c = 0; c < columnCount(); ++c) StyleCell(c, r);
    SyncFrozen();
}

void TStringGrid::StyleCell(int32_t Col, int32_t Row) {
    QTableWidgetItem* cell = item(Row, Col);
    // The item is created when missing, so callers such as SetCells and SetTopRow can rely on
    // item(Row, Col) afterwards.
    if (!cell) {
        cell = new QTableWidgetItem;
        setItem(Row, Col, cell);
    }
    const bool fixed = Row < FixedRows() || Col < FFixedCols;
    cell->setFlags(fixed ? Qt::ItemIsEnabled : (Qt::ItemIsEnabled | Qt::ItemIsSelectable));
    cell->setBackground(fixed ? palette().button() : palette().base());
}

std::string TStringGrid::Cells(int32_t Col, int32_t Row) const {
    const QTableWidgetItem* cell = item(Row, Col);
    return cell ? S8(cell->text()) : std::string();
}

void TStringGrid::SetCells(int32_t Col, int32_t Row, const std::string& Text) {
    // A position outside the grid is ignored.
    if (Col < 0 || Row < 0 || Col >= columnCount() || Row >= rowCount()) return;
    StyleCell(Col, Row);
    item(Row, Col)->setText(Q8(Text));
    // Row 0 is hidden, so its text is also put into the header item, which is where it is seen.
    if (Row == 0) {
        if (!horizontalHeaderItem(Col)) setHorizontalHeaderItem(Col, new QTableWidgetItem);
        horizontalHeaderItem(Col)->setText(Q8(Text));
    }
}

void TStringGrid::ClearCells() {
    for (int32_t r = 0; r < rowCount(); ++r)
        for (int32_t c = 0; c < columnCount(); ++c) SetCells(c, r, std::string());
}

void TStringGrid::DeleteColumn(int32_t Col) {
    if (Col >= 0 && Col < columnCount()) removeColumn(Col);
}

void TStringGrid::DeleteRow(int32_t Row) {
    if (Row >= 0 && Row < rowCount()) removeRow(Row);
    // After row 0 is deleted, the former row 1 becomes the header: it is hidden and its text is
    // copied into the header items.
    if (Row == 0 && rowCount() > 0) {
        HideHeaderRow();
        for (int32_t c = 0; c < columnCount(); ++c) SetCells(c, 0, Cells(c, 0));
    }
}

int32_t TStringGrid::TextWidth(const std::string& Text) const {
    // The view draws a cell's text inside a margin on either side.
    const int32_t margin = style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1;
    return QFontMetrics(font()).horizontalAdvance(Q8(Text)) + 2 * margin;
}

// rowAt gives -1 when no row lies at the top of the viewport.
int32_t TStringGrid::TopRow() const { return rowAt(0); }

void TStringGrid::SetTopRow(int32_t Row) {
    if (Row < 0 || Row >= rowCount()) return;
    StyleCell(0, Row);
    // scrollToItem goes through the scrollTo override, so the fixed columns are handled as in
    // scrollTo.
    scrollToItem(item(Row, 0), QAbstractItemView::PositionAtTop);
}

void TStringGrid::SetLeftCol(int32_t Col) {
    if (Col < 0 || Col >= columnCount()) return;
    // Column Col just right of the fixed ones (as far as the scroll range allows).
    horizontalScrollBar()->setValue(Col < FFixedCols ? 0 : horizontalHeader()->sectionPosition(Col) - FixedWidth());
}

void TStringGrid::SelectRow(int32_t Row) {
    if (Row < 0 || Row >= rowCount()) return;
    // The current cell is the first non-fixed column, or the last column when all are fixed;
    // ClearAndSelect with Rows selects the whole row.
    setCurrentCell(Row, std::min(FFixedCols, columnCount() - 1), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

// ---- TRadioGroup ----

TRadioGroup::TRadioGroup(const QString& Caption, const std::vector<std::string>& Items, QWidget* Parent)
    : QGroupBox(Caption, Parent) {
    auto* layout = new QVBoxLayout(this);
    // A QButtonGroup is exclusive by default, so checking one button unchecks the others.
    auto* group = new QButtonGroup(this);
    for (const std::string& text : Items) {
        auto* button = new QRadioButton(Q8(text), this);
        layout->addWidget(button);
        group->addButton(button);
        FButtons.push_back(button);
        // clicked follows a user click but not setChecked, so SetItemIndex does not call OnClick.
        connect(button, &QRadioButton::clicked, this, [this] {
            if (OnClick) OnClick();
        });
    }
}

void TRadioGroup::SetColumns(int32_t Columns) {
    if (Columns < 1 || FButtons.empty()) return;
    delete layout();  // the buttons stay, children of the group
    auto* grid = new QGridLayout(this);
    const auto n = static_cast<int32_t>(FButtons.size());
    // Buttons fill column by column: five buttons in two columns give three rows, buttons 0..2 in
    // column 0 and 3..4 in column 1.
    const int32_t rows = (n + Columns - 1) / Columns;
    for (int32_t i = 0; i < n; ++i) grid->addWidget(FButtons[static_cast<std::size_t>(i)], i % rows, i / rows);
}

int32_t TRadioGroup::ItemIndex() const {
    for (std::size_t i = 0; i < FButtons.size(); ++i)
        if (FButtons[i]->isChecked()) return static_cast<int32_t>(i);
    return -1;
}

void TRadioGroup::SetItemIndex(int32_t Index) {
    // An index out of range changes nothing and does not uncheck the current button.
    if (Index >= 0 && Index < static_cast<int32_t>(FButtons.size())) FButtons[static_cast<std::size_t>(Index)]->setChecked(true);
}

std::string TRadioGroup::ItemText() const {
    const int32_t i = ItemIndex();
    // Gives an empty string when no button is checked.
    return i < 0 ? std::string() : S8(FButtons[static_cast<std::size_t>(i)]->text());
}

// ---- click reporters ----

void TClickLabel::mousePressEvent(QMouseEvent* Event) {
    // The base handler runs first; OnClick follows only for the left button.
    QLabel::mousePressEvent(Event);
    if (Event->button() == Qt::LeftButton && OnClick) OnClick();
}

std::string TClickStatusBar::SimpleText() const { return S8(currentMessage()); }
void TClickStatusBar::SetSimpleText(const std::string& Text) { showMessage(Q8(Text)); }

void TClickStatusBar::mousePressEvent(QMouseEvent* Event) {
    QStatusBar::mousePressEvent(Event);
    if (Event->button() == Qt::LeftButton && OnClick) OnClick();
}

// OnDblClick runs after the line edit's own double-click handling, whichever button was used.
void TTickerEdit::mouseDoubleClickEvent(QMouseEvent* Event) {
    QLineEdit::mouseDoubleClickEvent(Event);
    if (OnDblClick) OnDblClick();
}

}  // namespace tilo
