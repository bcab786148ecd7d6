// Lighting tests over a scene: one lighting environment of the scene, made after the effect
// files are loaded (it looks up its "light" effect when it is made).
#pragma once

#include "tesk/rasren_private/rasren_lighting_environment.h"
#include "tests/tesk/gl/scene_fixture.h"

namespace gltest {

class EnvironmentTest : public SceneTest {
protected:
    void SetUp() override {
        SceneTest::SetUp();
        if (HasFatalFailure()) return;
        environment = scene->createLightingEnvironment();
        env = static_cast<RasRenLightingEnvironment*>(environment.get());
    }
    void TearDown() override {
        env = nullptr;
        environment = nullptr;
        SceneTest::TearDown();
    }

    qo::Ref<ren::LightingEnvironment> environment;
    RasRenLightingEnvironment* env = nullptr;
};

} // namespace gltest
