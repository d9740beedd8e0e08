// Draws the updater window's artwork (background, buttons, icons, result marks)
// into a folder. Not part of the build: run tools/artwork/draw.sh to redraw the
// committed PNGs after changing a colour or a shape here.
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QtMath>
#include <cstdio>
#include <cstring>

namespace {

// One palette for every image so that the window reads as one product.
const QColor TEAL_DEEP(6, 38, 46);
// The shared teal shades, accents and mint used across the images.
const QColor TEAL_MID(10, 66, 76);
const QColor TEAL_LIGHT(22, 112, 120);
const QColor ACCENT(26, 165, 255);  // the progress bar's fill colour
const QColor ACCENT_DARK(5, 80, 247);
const QColor MINT(46, 204, 190);

// A new QImage holds undefined pixels, so it is filled transparent; anything left unpainted stays
// see-through.
QImage NewImage(int w, int h) {
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    return img;
}

// Reports the path and the writer's error and returns false, so main can keep drawing the other
// images and still exit 1.
bool Save(const QImage& img, const QString& path, const char* format = "png") {
    QImageWriter writer(path, format);
    if (!writer.write(img)) {
        std::fprintf(stderr, "cannot write %s: %s\n", qPrintable(path), qPrintable(writer.errorString()));
        return false;
    }
    return true;
}

// The product mark: a rounded tile with a play sign opening like a book page,
// read as "lesson" and "live" at once.
QImage DrawAppIcon(int size) {
    QImage img = NewImage(size, size);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    // For size 128, the tile starts at 7.68, is 112.64 wide, and its corner radius is 28.16.
    const QRectF tile(s * 0.06, s * 0.06, s * 0.88, s * 0.88);
    const qreal radius = s * 0.22;

    // soft shadow under the tile
    for (int i = 6; i >= 1; --i) {
        // Six rounded rectangles at alpha 10 stack from widest to narrowest, so the shadow darkens
        // toward the tile. Each is shifted down by 2% of the size; at size 128 the outermost
        // spreads 4.6 px.
        QColor shade(0, 0, 0, 10);
        p.setPen(Qt::NoPen);
        p.setBrush(shade);
        const qreal g = s * 0.006 * i;
        p.drawRoundedRect(tile.adjusted(-g, -g + s * 0.02, g, g + s * 0.02), radius + g, radius + g);
    }

    QLinearGradient tileGrad(tile.topLeft(), tile.bottomRight());
    tileGrad.setColorAt(0.0, QColor(64, 222, 208));
    tileGrad.setColorAt(0.55, QColor(26, 165, 255));
    tileGrad.setColorAt(1.0, QColor(24, 96, 224));
    p.setBrush(tileGrad);
    p.drawRoundedRect(tile, radius, radius);

    // glossy top light
    QPainterPath gloss;
    gloss.addRoundedRect(tile, radius, radius);
    // The gloss fades from white to clear between the top and the vertical centre. It is filled
    // through the tile-shaped path so it stays inside the rounded corners.
    QLinearGradient glossGrad(tile.topLeft(), QPointF(tile.left(), tile.center().y()));
    glossGrad.setColorAt(0.0, QColor(255, 255, 255, 70));
    glossGrad.setColorAt(1.0, QColor(255, 255, 255, 0));
    p.fillPath(gloss, glossGrad);

    // open page: two white leaves meeting at the spine
    const QPointF c = tile.center();
    const qreal w = tile.width();
    QPainterPath left;
    // Sizes are fractions of the tile width w and mirrored about the centre. Each leaf starts 0.02
    // w from the centre, leaving a 0.04 w gap as the spine.
    left.moveTo(c.x() - w * 0.02, c.y() - w * 0.20);
    left.cubicTo(c.x() - w * 0.14, c.y() - w * 0.27, c.x() - w * 0.28, c.y() - w * 0.25, c.x() - w * 0.34,
                 c.y() - w * 0.21);
    left.lineTo(c.x() - w * 0.34, c.y() + w * 0.24);
    left.cubicTo(c.x() - w * 0.28, c.y() + w * 0.20, c.x() - w * 0.14, c.y() + w * 0.19, c.x() - w * 0.02,
                 c.y() + w * 0.26);
    left.closeSubpath();
    QPainterPath right;
    right.moveTo(c.x() + w * 0.02, c.y() - w * 0.20);
    right.cubicTo(c.x() + w * 0.14, c.y() - w * 0.27, c.x() + w * 0.28, c.y() - w * 0.25, c.x() + w * 0.34,
                  c.y() - w * 0.21);
    right.lineTo(c.x() + w * 0.34, c.y() + w * 0.24);
    right.cubicTo(c.x() + w * 0.28, c.y() + w * 0.20, c.x() + w * 0.14, c.y() + w * 0.19, c.x() + w * 0.02,
                  c.y() + w * 0.26);
    right.closeSubpath();
    // The left leaf is drawn at alpha 235 and the right one at alpha 200.
    p.setBrush(QColor(255, 255, 255, 235));
    p.drawPath(left);
    p.setBrush(QColor(255, 255, 255, 200));
    p.drawPath(right);

    // play sign on the page
    QPainterPath play;
    const QPointF pc(c.x() + w * 0.02, c.y() + w * 0.02);
    // The apex sits r to the right of pc and the back corners 0.55 r to the left. At size 128, w
    // is 112.64 and r is about 14.6.
    const qreal r = w * 0.13;
    play.moveTo(pc.x() - r * 0.55, pc.y() - r);
    play.lineTo(pc.x() + r * 1.0, pc.y());
    play.lineTo(pc.x() - r * 0.55, pc.y() + r);
    play.closeSubpath();
    QPainterPathStroker rounder;
    rounder.setWidth(w * 0.05);
    rounder.setJoinStyle(Qt::RoundJoin);
    // Uniting the triangle with its own 0.05 w round-joined outline grows it by half that width on
    // each side and rounds its corners.
    QPainterPath playRounded = play.united(rounder.createStroke(play));
    QLinearGradient playGrad(pc - QPointF(r, r), pc + QPointF(r, r));
    playGrad.setColorAt(0.0, QColor(26, 165, 255));
    playGrad.setColorAt(1.0, QColor(24, 96, 224));
    p.setBrush(playGrad);
    p.drawPath(playRounded);
    return img;
}

QImage DrawBackground() {
    // The image is fixed at 680 by 397. It is not cleared, because the base gradient below paints
    // every pixel.
    const int W = 680, H = 397;
    QImage img(W, H, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);

    QLinearGradient base(0, 0, W * 0.35, H);
    base.setColorAt(0.0, TEAL_MID);
    base.setColorAt(1.0, TEAL_DEEP);
    p.fillRect(img.rect(), base);

    // a wide glow behind the page content
    QRadialGradient glow(QPointF(W * 0.5, H * 0.38), W * 0.55);
    glow.setColorAt(0.0, QColor(40, 150, 160, 70));
    glow.setColorAt(1.0, QColor(40, 150, 160, 0));
    p.fillRect(img.rect(), glow);

    // layered waves along the bottom
    auto wave = [&](qreal baseY, qreal amp, qreal phase, QColor color) {
        QPainterPath path;
        path.moveTo(0, H);
        path.lineTo(0, baseY);
        for (int x = 0; x <= W; x += 4) {
            const qreal y = baseY + amp * qSin(x / qreal(W) * 2.0 * M_PI * 1.1 + phase);
            path.lineTo(x, y);
        }
        path.lineTo(W, H);
        path.closeSubpath();
        p.fillPath(path, color);
    };
    wave(H - 70, 14, 0.4, QColor(46, 204, 190, 16));
    wave(H - 52, 10, 2.1, QColor(26, 165, 255, 18));
    wave(H - 34, 8, 4.0, QColor(255, 255, 255, 10));

    // fine dot grid in the upper right, fading out
    for (int y = 14; y < 150; y += 14) {
        for (int x = W - 190; x < W; x += 14) {
            const qreal fade = (1.0 - (y - 14) / 140.0) * ((x - (W - 190)) / 190.0);
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(255, 255, 255, int(26 * fade)));
            p.drawEllipse(QPointF(x, y), 1.2, 1.2);
        }
    }

    // title bar: small mark at the top left, a hairline under the bar
    QImage mark = DrawAppIcon(64).scaled(26, 26, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    p.drawImage(QPointF(16, 12), mark);
    p.setPen(QPen(QColor(255, 255, 255, 22), 1));
    // The half-pixel y puts a 1 px antialiased line on a single pixel row, keeping it sharp.
    p.drawLine(QPointF(0, 49.5), QPointF(W, 49.5));

    // thin frame so that the window stands out on any desktop
    p.setPen(QPen(QColor(255, 255, 255, 30), 1));
    p.setBrush(Qt::NoBrush);
    // The frame uses the same half-pixel offset, so its 1 px edges fall on the outermost pixel
    // rows and columns.
    p.drawRect(QRectF(0.5, 0.5, W - 1, H - 1));
    return img;
}

QImage DrawMinimise() {
    QImage img = NewImage(16, 4);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 220));
    p.drawRoundedRect(QRectF(0.5, 1, 15, 2), 1, 1);
    return img;
}

QImage DrawClose() {
    QImage img = NewImage(15, 15);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(255, 255, 255, 220), 2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(2, 2), QPointF(13, 13));
    p.drawLine(QPointF(13, 2), QPointF(2, 13));
    return img;
}

// A pill button 180 x 48. primary: the bright call to action; secondary: a
// quieter frosted pill. state: 0 normal, 1 hover, 2 pressed.
QImage DrawButton(bool primary, int state) {
    QImage img = NewImage(180, 48);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // The pill is inset 1 px inside the 180 by 48 image. A radius of 23, half its height, makes
    // the ends fully round.
    const QRectF pill(1, 1, 178, 46);
    const qreal r = 23;

    QColor top, bottom, border;
    if (primary) {
        top = QColor(255, 255, 255);
        bottom = QColor(226, 242, 255);
        // A zero-alpha border makes the primary normal state draw with no pen.
        border = QColor(255, 255, 255, 0);
        if (state == 1) {
            top = QColor(255, 255, 255);
            bottom = QColor(242, 250, 255);
            border = QColor(120, 205, 255, 200);
        } else if (state == 2) {
            top = QColor(205, 228, 247);
            bottom = QColor(218, 236, 250);
        }
    } else {
        top = QColor(226, 238, 242);
        bottom = QColor(206, 223, 230);
        border = QColor(255, 255, 255, 120);
        if (state == 1) {
            top = QColor(240, 247, 250);
            bottom = QColor(222, 235, 240);
            border = QColor(255, 255, 255, 200);
        } else if (state == 2) {
            top = QColor(188, 208, 216);
            bottom = QColor(200, 218, 225);
        }
    }

    // Normal and hover states draw a shadow and a pill 2 px shorter, so the shadow shows below it.
    // Pressed drops the shadow and moves the pill's top down 1 px, so it looks pushed in.
    if (state != 2) {
        // drop shadow
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, primary ? 40 : 24));
        p.drawRoundedRect(pill.adjusted(2, 3, -2, 1), r, r);
    }
    QLinearGradient g(pill.topLeft(), pill.bottomLeft());
    g.setColorAt(0, top);
    g.setColorAt(1, bottom);
    p.setBrush(g);
    p.setPen(border.alpha() ? QPen(border, 1.2) : Qt::NoPen);
    p.drawRoundedRect(state == 2 ? pill.adjusted(0, 1, 0, 0) : pill.adjusted(0, 0, 0, -2), r, r);
    return img;
}

QImage DrawResultMark(bool success) {
    QImage img = NewImage(108, 108);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c(54, 54);

    // halo
    QRadialGradient halo(c, 54);
    const QColor tone = success ? QColor(46, 204, 150) : QColor(255, 120, 90);
    // Inside 0.70 of the radius, 37.8 px, the first stop's colour applies, and the disc of radius
    // 40 covers it. The halo therefore shows as a ring fading from 40 px to 54 px.
    halo.setColorAt(0.70, QColor(tone.red(), tone.green(), tone.blue(), 70));
    halo.setColorAt(1.0, QColor(tone.red(), tone.green(), tone.blue(), 0));
    p.setPen(Qt::NoPen);
    p.setBrush(halo);
    p.drawEllipse(c, 54, 54);

    QLinearGradient disc(QPointF(14, 14), QPointF(94, 94));
    if (success) {
        disc.setColorAt(0, QColor(92, 230, 170));
        disc.setColorAt(1, QColor(22, 170, 120));
    } else {
        disc.setColorAt(0, QColor(255, 156, 110));
        disc.setColorAt(1, QColor(232, 76, 76));
    }
    p.setBrush(disc);
    p.drawEllipse(c, 40, 40);

    // An 8 px white round-capped pen draws the tick for success, or the stem of an exclamation
    // mark for failure.
    p.setPen(QPen(Qt::white, 8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    if (success) {
        QPainterPath tick;
        tick.moveTo(36, 55);
        tick.lineTo(49, 68);
        tick.lineTo(73, 42);
        p.drawPath(tick);
    } else {
        p.drawLine(QPointF(54, 34), QPointF(54, 60));
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawEllipse(QPointF(54, 74), 5, 5);
    }
    return img;
}

}  // namespace

int main(int argc, char** argv) {
    static const char usage[] =
        "usage: draw_artwork RESOURCES_DIR\n"
        "Draws the updater's images into RESOURCES_DIR/image and its icon into RESOURCES_DIR/Icon.\n";
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        std::fputs(usage, stdout);
        return 0;
    }
    // -h and --help have already returned above, so any other argument starting with '-' is
    // refused.
    const char* refusal = argc < 2            ? "missing RESOURCES_DIR"
                          : argc > 2          ? "one RESOURCES_DIR only"
                          : argv[1][0] == '-' ? "unknown option"
                                              : nullptr;
    if (refusal) {
        // When RESOURCES_DIR is missing, no ": " and no argument are printed; otherwise the last
        // argument is named.
        std::fprintf(stderr, "draw_artwork: %s%s%s\n%s", refusal, argc >= 2 ? ": " : "",
                     argc >= 2 ? argv[argc - 1] : "", usage);
        return 2;
    }
    // The application is created only after the arguments pass, so usage errors never start Qt.
    QGuiApplication app(argc, argv);
    const QString root = QString::fromLocal8Bit(argv[1]);
    const QString image = root + "/image/";
    // mkpath also succeeds when the folder already exists.
    for (const QString& dir : {image, root + "/Icon"}) {
        if (!QDir().mkpath(dir)) {
            std::fprintf(stderr, "draw_artwork: cannot create %s\n", qPrintable(dir));
            return 1;
        }
    }

    // Using ok &= keeps drawing after a failure, and any single failure makes the exit code 1.
    bool ok = true;
    ok &= Save(DrawBackground(), image + "bg.png");
    ok &= Save(DrawMinimise(), image + "icon_min.png");
    ok &= Save(DrawClose(), image + "icon_close.png");
    ok &= Save(DrawAppIcon(128), image + "icon128x128.png");
    const char* states[] = {"normal", "hover", "pressed"};
    for (int s = 0; s < 3; ++s) {
        // The quiet button is saved as button_*.png and the bright one as button1_*.png, one file
        // per state: six files in all.
        ok &= Save(DrawButton(false, s), image + QString("button_%1.png").arg(states[s]));
        ok &= Save(DrawButton(true, s), image + QString("button1_%1.png").arg(states[s]));
    }
    ok &= Save(DrawResultMark(true), image + "bg_succ.png");
    ok &= Save(DrawResultMark(false), image + "bg_failed.png");
    // Writing "ico" depends on Qt's image plugin for that format; if it is missing, Save reports
    // the writer's error.
    ok &= Save(DrawAppIcon(256), root + "/Icon/logo.ico", "ico");
    return ok ? 0 : 1;
}
