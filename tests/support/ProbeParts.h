// The frame pipeline's features as the tests read them: live references into an effect's
// features, by the names the features give their parts.
#pragma once

#include "engine/FXBase.h"

namespace testsupport {

// What the frame pipeline holds, feature by feature, as the tests read it (live: references
// into the features).
struct ProbeParts {
    fx::FieldState& fields;
    const fx::RevealState& reveal;
    const fx::FlowMap& flow;
    struct {
        const fx::FieldMap& maps;
    } quiet;
    struct {
        const fx::CellTableLayout& layout;
        fx::SharedTarget*& table;
    } cells;
    const fx::HistoryState& history;
    struct {
        const ffglex::RenderTarget& target;
        const fx::Size2& size;
    } pre;
    struct {
        const fx::SharedTarget* const& sceneTarget;
        const fx::Size2& sceneSize;
    } output;
    fx::FeatureFailures& failures;
    fx::FrameBindings& bindings;

    // For an effect that makes this a friend (the features are the engine's protected parts).
    // The fields and the cell table's hold are open to change: tests break them on purpose,
    // as a failed creation would leave them (the effect itself is not const).
    template <class Effect>
    static ProbeParts Of(Effect& e) {
        return ProbeParts{const_cast<fx::FieldState&>(e.fields.State()),
                          e.reveal.State(),
                          e.flow,
                          {e.quiet.Maps()},
                          {e.cells.Layout(), const_cast<fx::SharedTarget*&>(e.cells.Table())},
                          e.history.State(),
                          {e.effectPasses.PreTarget(), e.effectPasses.PreSize()},
                          {e.output.SceneTarget(), e.output.SceneSize()},
                          e.failures,
                          e.bindings};
    }
};

}  // namespace testsupport
