/*
 * Draws the monitor's icons in code instead of loading images. IconOf looks in a cache first; on a
 * miss, Draw prepares a transparent pixmap for each of three sizes and Paint composes the picture
 * from the shape helpers. These work in coordinates from 0 to 16 whatever the pixel size, and what
 * is painted later covers what came before, so the order of calls within a case matters.
 */
#include "monitor/app/MonitorIcons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <map>

namespace daskel::monitor {

namespace {

const QColor kGreen(0x2e, 0xa0, 0x43);
const QColor kRed(0xd0, 0x2b, 0x2b);
const QColor kDarkCyan(0x00, 0x80, 0x80);
const QColor kGrey(0x9a, 0x9a, 0x9a);

// Paints on a 16-unit square scaled to the pixmap's size.
template <typename Paint>
QPixmap Draw(int size, Paint paint) {
    QPixmap pixmap(size, size);
    // A new pixmap has undefined contents; filling it first makes whatever stays unpainted
    // transparent.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // At 32 pixels the factor is 2: the point (8, 8) lands on pixel 16, and a pen of 0.8 becomes
    // 1.6 wide.
    painter.scale(size / 16.0, size / 16.0);
    paint(painter);
    return pixmap;
}

// The inset is the margin on each side: 1 gives a disc 14 units wide, 2 gives one of 12, which
// leaves more of a square behind it visible.
void Disc(QPainter& p, const QColor& color, qreal inset) {
    p.setPen(QPen(color.darker(130), 0.8));
    p.setBrush(color);
    p.drawEllipse(QRectF(inset, inset, 16 - 2 * inset, 16 - 2 * inset));
}

// Its points stay near enough to the centre to fit the smaller disc, with inset 2, as well.
void Tick(QPainter& p) {
    p.setPen(QPen(Qt::white, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPolyline(QPolygonF({QPointF(4.8, 8.2), QPointF(7.0, 10.5), QPointF(11.2, 5.6)}));
}

void Cross(QPainter& p) {
    p.setPen(QPen(Qt::white, 2.0, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(5.3, 5.3), QPointF(10.7, 10.7));
    p.drawLine(QPointF(10.7, 5.3), QPointF(5.3, 10.7));
}

// Covers the whole area without an outline, so it has to be painted before the disc that sits on
// it.
void Square(QPainter& p, const QColor& color) {
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawRect(QRectF(0, 0, 16, 16));
}

void Light(QPainter& p, const QColor& color) {
    // The glow starts up and left of the centre (8, 8), which makes the disc look lit from there;
    // beyond 8 units from that point the plain colour continues.
    QRadialGradient glow(QPointF(6, 6), 8);
    glow.setColorAt(0, color.lighter(160));
    glow.setColorAt(1, color);
    p.setPen(QPen(color.darker(150), 0.8));
    p.setBrush(glow);
    p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
}

void Arrow(QPainter& p, bool up) {
    QPainterPath path;
    if (up) {
        path.moveTo(8, 1.5);
        path.lineTo(14.5, 8.5);
        path.lineTo(10.5, 8.5);
        path.lineTo(10.5, 14.5);
        path.lineTo(5.5, 14.5);
        path.lineTo(5.5, 8.5);
        path.lineTo(1.5, 8.5);
    } else {
        // The upward outline mirrored top to bottom, each y becoming 16 - y: 1.5 turns into 14.5
        // and 8.5 into 7.5. A change to one shape needs the same in the other.
        path.moveTo(8, 14.5);
        path.lineTo(14.5, 7.5);
        path.lineTo(10.5, 7.5);
        path.lineTo(10.5, 1.5);
        path.lineTo(5.5, 1.5);
        path.lineTo(5.5, 7.5);
        path.lineTo(1.5, 7.5);
    }
    path.closeSubpath();
    p.setPen(QPen(kGreen.darker(140), 0.8));
    p.setBrush(kGreen);
    p.drawPath(path);
}

// A page with lines and a clock over its corner.
void DocumentWithClock(QPainter& p) {
    p.setPen(QPen(QColor(0x55, 0x55, 0x55), 0.6));
    p.setBrush(Qt::white);
    p.drawRect(QRectF(1.5, 0.5, 10, 13));
    p.setPen(QPen(QColor(0x70, 0x90, 0xb0), 0.7));
    // Draws four lines, at 3, 5, 7 and 9.
    for (qreal y = 3; y < 11; y += 2) {
        p.drawLine(QPointF(3.5, y), QPointF(9.5, y));
    }
    p.setPen(QPen(kDarkCyan.darker(130), 0.7));
    p.setBrush(QColor(0xff, 0xf4, 0xd0));
    // Painted after the page to cover its lower right corner. The centre is (11.5, 11.5), where
    // both hands below begin.
    p.drawEllipse(QRectF(7.5, 7.5, 8, 8));
    p.setPen(QPen(Qt::black, 0.8, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(11.5, 11.5), QPointF(11.5, 9));
    p.drawLine(QPointF(11.5, 11.5), QPointF(13.3, 11.5));
}

void Paint(QPainter& p, MonitorIcon icon) {
    switch (icon) {
        case MonitorIcon::Window:
            DocumentWithClock(p);
            break;
        case MonitorIcon::Success:
            Disc(p, kGreen, 1);
            Tick(p);
            break;
        case MonitorIcon::Failure:
            Disc(p, kRed, 1);
            Cross(p);
            break;
        case MonitorIcon::AcknowledgedSuccess:
            Square(p, kDarkCyan);
            Disc(p, kGreen, 2);
            Tick(p);
            break;
        case MonitorIcon::AcknowledgedFailure:
            Square(p, kDarkCyan);
            Disc(p, kRed, 2);
            Cross(p);
            break;
        // Paints nothing, so this icon is wholly transparent.
        case MonitorIcon::NewError:
            break;
        case MonitorIcon::AcknowledgedError:
            Square(p, kGrey);
            break;
        case MonitorIcon::GreenLight:
            Light(p, kGreen);
            break;
        case MonitorIcon::RedLight:
            Light(p, kRed);
            break;
        case MonitorIcon::GreyLight:
            Light(p, kGrey);
            break;
        case MonitorIcon::Up:
            Arrow(p, true);
            break;
        case MonitorIcon::Down:
            Arrow(p, false);
            break;
    }
}

}  // namespace

// The returned reference stays valid, since entries are never erased and a map does not move them.
// The cache has no lock and pixmaps belong to the GUI thread, so call this only there, once the
// application object exists.
const QIcon& IconOf(MonitorIcon icon) {
    static std::map<MonitorIcon, QIcon> icons;
    auto it = icons.find(icon);
    if (it == icons.end()) {
        QIcon made;
        // Several sizes let Qt choose a fitting one rather than enlarge a small picture; the About
        // box asks for 64.
        for (int size : {16, 32, 64}) {
            made.addPixmap(Draw(size, [icon](QPainter& p) { Paint(p, icon); }));
        }
        it = icons.emplace(icon, made).first;
    }
    return it->second;
}

}  // namespace daskel::monitor
