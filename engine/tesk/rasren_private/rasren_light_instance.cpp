/*
 * Forwards light and fog setters to the environment's table row that the proxy stands for,
 * entering the table on the first call. attach sorts out the cases: an attached proxy goes
 * straight through, a new one obtains an index, and one without an environment gets false, which
 * drops the call. Leaving the table clears the proxy's pointer and index first, so a row is given
 * up only once.
 */
#include "tesk/rasren_private/rasren_light_instance.h"

#include "tesk/rasren_private/rasren_light_table_owner.h"

namespace tesk {

// [SECTION] Lights

RasRenLightInstance::~RasRenLightInstance() {
    // The environment's record holds a reference, so an attached proxy only dies here when its
    // environment is tearing the record down itself.
    if (environment() && isAttached()) environment()->removeLight(this, index());
}

// The lambda runs only while the proxy has an environment and no index; what attachLight returns
// becomes the index, so a second call succeeds without touching the table.
bool RasRenLightInstance::attach() {
    return attachBy([this](RasRenLightTableOwner& e) { return e.attachLight(this); });
}

// Pointer and index are already cleared when removeLight runs, so if that call drops the last
// reference, the destructor finds nothing attached and does not remove the row again.
void RasRenLightInstance::remove() {
    detachBy([this](RasRenLightTableOwner& e, int i) { e.removeLight(this, i); });
}

// Each setter attaches first; a proxy without environment does nothing.
void RasRenLightInstance::setEnabled(bool on) {
    // Switching off a new light also gives it a row. index() is read after attach() because it is
    // -1 until then.
    if (attach()) environment()->setLightEnabled(index(), on);
}
void RasRenLightInstance::setDiffuseColor(const qo::Color4f& c) {
    if (attach()) environment()->setLightDiffuseColor(index(), c);
}
void RasRenLightInstance::setSpecularColor(const qo::Color4f& c) {
    if (attach()) environment()->setLightSpecularColor(index(), c);
}
void RasRenLightInstance::setDirection(const qo::Vec3<float>& d) {
    if (attach()) environment()->setLightDirection(index(), d);
}
void RasRenLightInstance::setPosition(const qo::Vec3<float>& p) {
    if (attach()) environment()->setLightPosition(index(), p);
}
void RasRenLightInstance::setTransform(const qo::Mat4x4f& m, const qo::Mat4x4f& inverse) {
    if (attach()) environment()->setLightTransform(index(), m, inverse);
}
void RasRenLightInstance::setSweepAxis(const qo::Vec3<float>& a) {
    if (attach()) environment()->setLightSweepAxis(index(), a);
}
void RasRenLightInstance::setRadius(float r) {
    if (attach()) environment()->setLightRadius(index(), r);
}
void RasRenLightInstance::setShadowMap(qo::RefNoCount<ren::ShadowMap> map) {
    if (attach()) environment()->setLightShadowMap(index(), map);
}
void RasRenLightInstance::setGobo(qo::RefNoCount<const Texture> gobo) {
    if (attach()) environment()->setLightGobo(index(), gobo);
}
void RasRenLightInstance::setLayer(qo::RefNoCount<ren::LightLayer> layer) {
    if (attach()) environment()->setLightLayer(index(), layer);
}
void RasRenLightInstance::setDebug(bool on) {
    if (attach()) environment()->setLightDebug(index(), on);
}

// [SECTION] Fogs

RasRenFogInstance::~RasRenFogInstance() {
    if (environment() && isAttached()) environment()->removeFog(this, index());
}

bool RasRenFogInstance::attach() {
    return attachBy([this](RasRenLightTableOwner& e) { return e.attachFog(this); });
}

// A fog that has left its row has no environment, so later setters fail in attach and cannot bring
// it back.
void RasRenFogInstance::remove() {
    detachBy([this](RasRenLightTableOwner& e, int i) { e.removeFog(this, i); });
}

void RasRenFogInstance::setEnabled(bool on) {
    if (attach()) environment()->setFogEnabled(index(), on);
}
void RasRenFogInstance::setDensity(float density) {
    if (attach()) environment()->setFogDensity(index(), density);
}
void RasRenFogInstance::setColor(const qo::Color4f& color) {
    if (attach()) environment()->setFogColor(index(), color);
}
void RasRenFogInstance::setPosition(const qo::Vec3<float>& position) {
    if (attach()) environment()->setFogPosition(index(), position);
}
void RasRenFogInstance::setRadius(float radius) {
    if (attach()) environment()->setFogRadius(index(), radius);
}

} // namespace tesk
