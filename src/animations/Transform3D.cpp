/*
 * Builds and combines 4 × 4 matrices for row vectors and projects flat items through them onto the
 * screen. The make functions supply single steps, concat() chains them, and map() and
 * toQTransform() read the same nine elements, so mapped corners and painted pixels agree.
 */
#include "animations/Transform3D.h"

#include <cmath>

Transform3D Transform3D::fromRows(const std::array<double, 16> &rows)
{
    Transform3D t;
    t.m = rows;
    return t;
}

Transform3D Transform3D::makeScale(double sx, double sy, double sz)
{
    return fromRows({sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, sz, 0, 0, 0, 0, 1});
}

Transform3D Transform3D::makeTranslation(double tx, double ty, double tz)
{
    return fromRows({1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, tx, ty, tz, 1});
}

Transform3D Transform3D::makeRotation(double angle, double x, double y, double z)
{
    const double length = std::sqrt(x * x + y * y + z * z);
    if (length == 0)
        return {};
    x /= length;
    y /= length;
    z /= length;
    const double c = std::cos(angle);
    const double s = std::sin(angle);
    const double t = 1 - c;
    // Row-vector form: a positive angle about (0, 0, 1) takes the x axis
    // towards the y axis.
    return fromRows({t * x * x + c, t * x * y + z * s, t * x * z - y * s, 0, t * x * y - z * s,
                     t * y * y + c, t * y * z + x * s, 0, t * x * z + y * s, t * y * z - x * s,
                     t * z * z + c, 0, 0, 0, 0, 1});
}

// Order matters. Scaling by 2 and then moving by 10 takes x = 1 to 12; scale.translated(10, 0, 0)
// puts the move first and takes it to 22.
Transform3D Transform3D::concat(const Transform3D &a, const Transform3D &b)
{
    Transform3D r;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            double sum = 0;
            for (int k = 0; k < 4; ++k)
                sum += a.m[size_t(i * 4 + k)] * b.m[size_t(k * 4 + j)];
            r.m[size_t(i * 4 + j)] = sum;
        }
    }
    return r;
}

Transform3D Transform3D::rotated(double angle, double x, double y, double z) const
{
    return concat(makeRotation(angle, x, y, z), *this);
}

Transform3D Transform3D::translated(double tx, double ty, double tz) const
{
    return concat(makeTranslation(tx, ty, tz), *this);
}

QPointF Transform3D::map(const QPointF &p) const
{
    // The perspective term m[11] is not read here, as z is 0. It takes effect once concat() with a
    // rotation out of the plane has carried it into m[3] or m[7], which make w vary across the
    // item.
    const double x = p.x() * m[0] + p.y() * m[4] + m[12];
    const double y = p.x() * m[1] + p.y() * m[5] + m[13];
    const double w = p.x() * m[3] + p.y() * m[7] + m[15];
    return {x / w, y / w};
}

QTransform Transform3D::toQTransform() const
{
    // With z = 0 the third row and column drop out; x, y and w remain.
    return QTransform(m[0], m[1], m[3], m[4], m[5], m[7], m[12], m[13], m[15]);
}

Transform3D Transform3D::interpolate(const Transform3D &from, const Transform3D &to,
                                     double fraction)
{
    // The fraction is not clamped, and rotations are not kept rigid: halfway between 0 and 180
    // degrees about z, m[0] passes through 0 and the item collapses.
    Transform3D r;
    for (size_t i = 0; i < 16; ++i)
        r.m[i] = from.m[i] + (to.m[i] - from.m[i]) * fraction;
    return r;
}
