// The models that run at levels 4 to 8 after the core model's own contexts,
// in the order they run.
#pragma once
#include "models/column_model.h"
#include "models/follower_history_model.h"
#include "models/lexical_model.h"
#include "models/markov_graph_model.h"
#include "models/separator_distance_model.h"
#include "models/skip_context_model.h"
#include "models/text_structure_model.h"
#include "models/x86_code_model.h"
