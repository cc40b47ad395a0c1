#!/usr/bin/python3
"""Rewrites the PP-OCR ONNX graphs into forms OpenCV 4.6's DNN importer reads correctly.

usage: patch_models.py det IN OUT
       patch_models.py rec IN OUT     (also writes OUT.bias)

det: Clip takes its bounds as attributes (the importer ignores bound inputs).
rec: one graph for every input width (a multiple of 8; the file states 640, which the importer
sees). The importer
refuses Shape on dynamic dimensions, so every shape computation is folded into constants at two
widths, and the one dimension that differs between them becomes -1 in each Reshape; Squeeze and
Unsqueeze become such Reshapes too, as the importer bakes their imported shapes into its layers.
The importer broadcasts per-channel constants against [1, T, C] tensors wrongly, so the layer
norms become ZvLayerNorm and the linear layers' biases go into ZvMatMul; the classifier ends the
graph with each step's best class and its probability. A constant that still depends on the width
fails the build.
"""
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper, shape_inference


def constants(graph):
    out = {}
    for n in graph.node:
        if n.op_type == "Constant":
            out[n.output[0]] = numpy_helper.to_array(n.attribute[0].t)
    for i in graph.initializer:
        out[i.name] = numpy_helper.to_array(i)
    return out


def producers(graph):
    """The node that makes each value."""
    return {o: n for n in graph.node for o in n.output}


def users(graph):
    """The nodes that read each value, in graph order."""
    out = {}
    for n in graph.node:
        for i in n.input:
            out.setdefault(i, []).append(n)
    return out


def remove(graph, nodes):
    """Drops `nodes`; the others keep their order."""
    ids = {id(n) for n in nodes}
    keep = [n for n in graph.node if id(n) not in ids]
    del graph.node[:]
    graph.node.extend(keep)


class Links:
    """Who makes and who reads each value, as a pattern walks the graph."""

    def __init__(self, graph):
        self.producer = producers(graph)
        self.uses = users(graph)

    def made_by(self, name, op):
        n = self.producer.get(name)
        return n if n is not None and n.op_type == op else None

    def only_use(self, name, op):
        u = self.uses.get(name, [])
        return u[0] if len(u) == 1 and u[0].op_type == op else None


def clip_bounds_as_attributes(graph):
    consts = constants(graph)
    for n in graph.node:
        if n.op_type != "Clip" or len(n.input) < 2:
            continue
        lo = float(consts[n.input[1]]) if n.input[1] else float("-inf")
        hi = float(consts[n.input[2]]) if len(n.input) > 2 and n.input[2] else float("inf")
        del n.input[1:]
        n.attribute.extend([helper.make_attribute("min", lo), helper.make_attribute("max", hi)])


def drop_unused(graph):
    used = {o.name for o in graph.output}
    for n in graph.node:
        used.update(i for i in n.input if i)
    keep = [n for n in graph.node if any(o in used for o in n.output)]
    del graph.node[:]
    graph.node.extend(keep)
    # Weights replaced by folded copies would otherwise stay in the file.
    live = [i for i in graph.initializer if i.name in used]
    del graph.initializer[:]
    graph.initializer.extend(live)


def main():
    kind, src, dst = sys.argv[1:4]
    model = onnx.load(src)
    g = model.graph
    if kind == "det":
        clip_bounds_as_attributes(g)
        fold_affine_into_conv(g)
        own_depthwise(g)
        own_channel_scale(g)
        own_hard_swish(g)
        fold_affine_into_hard_swish(g)
        square_as_mul(g)
        own_pointwise(g)
    elif kind == "rec":
        model = any_width_rec(src)
        g = model.graph
    else:
        raise SystemExit("unknown kind " + kind)
    drop_unused(g)
    onnx.save(model, dst)
    if rec_bias is not None:
        with open(dst + ".bias", "wb") as f:
            f.write(rec_bias)


# The width the graph file states; the nets are given other widths at run time.
REC_WIDTH = 640
REC_OTHER_WIDTH = 320


def fix_rec(model, width):
    """The graph at one fixed width: shapes folded, our layers in. Returns the static shapes
    of the values before our layers went in."""
    g = model.graph
    dims = g.input[0].type.tensor_type.shape.dim
    for d, v in zip(dims, (1, 3, 48, width)):
        d.ClearField("dim_param")
        d.dim_value = v
    clip_bounds_as_attributes(g)
    fold_shapes(model)
    cut_output_bias(model)
    shapes = static_shapes(model)
    square_as_mul(g)
    own_layer_norm(g)
    fold_affine_into_conv(g)
    own_depthwise(g)
    own_channel_scale(g)
    own_hard_swish(g)
    fold_affine_into_hard_swish(g)
    own_matmul(g)
    classifier_best(model)
    own_attention(g)
    own_pointwise(g)
    return shapes


def any_width_rec(src):
    """The graph folded at two widths, merged into one whose shapes follow the input's width."""
    model, other = onnx.load(src), onnx.load(src)
    shapes = fix_rec(model, REC_WIDTH)
    other_shapes = fix_rec(other, REC_OTHER_WIDTH)
    g = model.graph
    consts, other_consts = constants(g), constants(other.graph)

    def free(name, a, b):
        if len(a) != len(b):
            raise SystemExit(f"{name}: the rank depends on the width")
        out = [-1 if x != y else int(x) for x, y in zip(a, b)]
        if out.count(-1) > 1:
            raise SystemExit(f"{name}: more than one dimension depends on the width")
        return np.array(out, dtype=np.int64)

    for n in g.node:
        if n.op_type in ("Squeeze", "Unsqueeze"):
            out = n.output[0]
            if out not in shapes or out not in other_shapes:
                raise SystemExit(f"{out}: no static shape")
            shape = numpy_helper.from_array(free(out, shapes[out], other_shapes[out]), out + "_shape")
            g.initializer.append(shape)
            n.op_type = "Reshape"
            del n.attribute[:]
            del n.input[1:]
            n.input.append(shape.name)
        elif n.op_type == "Reshape" and n.input[1] in consts:
            name = n.input[1]
            shape = numpy_helper.from_array(free(name, consts[name], other_consts[name]), name + "_any_width")
            g.initializer.append(shape)
            n.input[1] = shape.name
    drop_unused(g)
    drop_unused(other.graph)
    # Whatever constant is left must be the same at both widths.
    consts, other_consts = constants(g), constants(other.graph)
    for name, value in consts.items():
        if name.endswith("_any_width") or name.endswith("_shape"):
            continue
        o = other_consts.get(name)
        if o is None or o.shape != value.shape or not np.array_equal(o, value):
            raise SystemExit(f"{name}: the constant depends on the width")
    # The input keeps its width of 640: the importer works out its layers' shapes from it, and
    # a probe of an unknown width trips the checks of our layers.
    out = g.output[0].type.tensor_type.shape.dim
    out[1].ClearField("dim_value")
    out[1].dim_param = "steps"
    return model


def own_layer_norm(graph):
    """(x - mean) / sqrt(var + eps) * w + b over the last axis, nine element-wise ops with
    per-channel constants, becomes one ZvLayerNorm(x, w, b) (attribute epsilon)."""
    consts = constants(graph)
    links = Links(graph)
    made_by, only_use = links.made_by, links.only_use

    def last_axis_mean(n):
        if n is None:
            return False
        attrs = {a.name: helper.get_attribute_value(a) for a in n.attribute}
        return list(attrs.get("axes", [])) == [-1] and attrs.get("keepdims", 1) == 1

    def const_of(node, value):
        other = [i for i in node.input if i != value]
        return other[0] if len(other) == 1 and other[0] in consts else None

    gone = []
    for div in [n for n in graph.node if n.op_type == "Div"]:
        sub, sqrt = made_by(div.input[0], "Sub"), made_by(div.input[1], "Sqrt")
        if sub is None or sqrt is None:
            continue
        x, mean = sub.input
        mean_node = made_by(mean, "ReduceMean")
        add_eps = made_by(sqrt.input[0], "Add")
        if not last_axis_mean(mean_node) or mean_node.input[0] != x or add_eps is None:
            continue
        var = next((i for i in add_eps.input if i not in consts), None)
        eps = const_of(add_eps, var)
        var_node = made_by(var, "ReduceMean")
        if eps is None or consts[eps].size != 1 or not last_axis_mean(var_node):
            continue
        square = made_by(var_node.input[0], "Mul")
        if square is None or list(square.input) != [sub.output[0]] * 2:
            continue
        scale = only_use(div.output[0], "Mul")
        if scale is None or (w := const_of(scale, div.output[0])) is None:
            continue
        shift = only_use(scale.output[0], "Add")
        if shift is None or (b := const_of(shift, scale.output[0])) is None:
            continue
        if consts[w].ndim != 1 or consts[b].shape != consts[w].shape:
            continue
        gone += [mean_node, sub, square, var_node, add_eps, sqrt, div, scale]
        shift.op_type = "ZvLayerNorm"
        del shift.input[:]
        shift.input.extend([x, w, b])
        shift.attribute.append(helper.make_attribute("epsilon", float(consts[eps])))
    remove(graph, gone)


def own_matmul(graph):
    """A tensor times a constant 2-d matrix (the classifier and the attention blocks' linear
    layers) runs as ZvMatMul, a tiled product of ours: OpenCV 4.6 runs these at a fraction of the
    speed of its convolutions."""
    consts = constants(graph)
    for n in graph.node:
        if n.op_type == "MatMul" and n.input[0] not in consts and n.input[1] in consts and consts[n.input[1]].ndim == 2:
            n.op_type = "ZvMatMul"
    # A bias added right after the product (one value per output column) goes in as input 2.
    uses = users(graph)
    gone = []
    for n in graph.node:
        if n.op_type != "ZvMatMul" or len(n.input) != 2:
            continue
        u = uses.get(n.output[0], [])
        if len(u) != 1 or u[0].op_type != "Add" or any(o.name == n.output[0] for o in graph.output):
            continue
        add = u[0]
        bias = add.input[1] if add.input[0] == n.output[0] else add.input[0]
        if bias not in consts or consts[bias].ndim != 1 or consts[bias].shape[0] != consts[n.input[1]].shape[1]:
            continue
        n.input.append(bias)
        gone.append(add)
        n.output[0] = add.output[0]
    remove(graph, gone)


def own_pointwise(graph):
    """A 1×1 convolution (stride 1, no padding, one group) runs as ZvPointwiseConv, a product of
    ours over the positions: a batch norm right after it goes into its weights and bias, and a
    ZvHardSwish or Relu right after it into its pass (attribute activation 1 with scale and
    shift, or 2). Most of both graphs' arithmetic is in these."""
    uses = users(graph)
    outputs = {o.name for o in graph.output}

    def only_use(name):
        u = uses.get(name, [])
        return u[0] if len(u) == 1 and name not in outputs else None

    consts = constants(graph)
    gone = []
    for conv in graph.node:
        if conv.op_type != "Conv" or conv.input[1] not in consts or (len(conv.input) > 2 and conv.input[2] not in consts):
            continue
        w = consts[conv.input[1]].astype(np.float32)
        attrs = {a.name: helper.get_attribute_value(a) for a in conv.attribute}
        if w.ndim != 4 or w.shape[2:] != (1, 1) or attrs.get("group", 1) != 1:
            continue
        if any(v != 1 for v in attrs.get("strides", [1, 1])) or any(v != 1 for v in attrs.get("dilations", [1, 1])):
            continue
        if any(v != 0 for v in attrs.get("pads", [0, 0, 0, 0])) or attrs.get("auto_pad", b"NOTSET") not in (b"NOTSET", "NOTSET"):
            continue
        bias = consts[conv.input[2]].astype(np.float32) if len(conv.input) > 2 else np.zeros(w.shape[0], np.float32)
        out = conv.output[0]
        bn = only_use(out)
        if bn is not None and bn.op_type == "BatchNormalization" and all(i in consts for i in bn.input[1:5]):
            gamma, beta, mean, var = (consts[i].astype(np.float64) for i in bn.input[1:5])
            eps = next((helper.get_attribute_value(a) for a in bn.attribute if a.name == "epsilon"), 1e-5)
            k = gamma / np.sqrt(var + eps)
            w = (w * k[:, None, None, None]).astype(np.float32)
            bias = ((bias - mean) * k + beta).astype(np.float32)
            gone.append(bn)
            out = bn.output[0]
        act = only_use(out)
        extra = []
        if act is not None and act.op_type == "ZvHardSwish":
            a = {x.name: helper.get_attribute_value(x) for x in act.attribute}
            extra = [helper.make_attribute("activation", 1), helper.make_attribute("scale", float(a.get("scale", 1.0))),
                     helper.make_attribute("shift", float(a.get("shift", 0.0)))]
        elif act is not None and act.op_type == "Relu":
            extra = [helper.make_attribute("activation", 2)]
        if extra:
            gone.append(act)
            out = act.output[0]
        wt = numpy_helper.from_array(w, conv.output[0] + "_pointwise_w")
        bt = numpy_helper.from_array(bias, conv.output[0] + "_pointwise_b")
        graph.initializer.extend([wt, bt])
        conv.op_type = "ZvPointwiseConv"
        del conv.input[1:]
        conv.input.extend([wt.name, bt.name])
        del conv.attribute[:]
        conv.attribute.extend(extra)
        conv.output[0] = out
    remove(graph, gone)


def own_attention(graph):
    """The attention blocks, from the q, k and v side by side to the heads joined again (a
    reshape to [N, T, 3, heads, dim], a transpose, three slices and reshapes, q scaled, k
    transposed, q·kᵀ, a softmax, the product with v, a transpose and a reshape), become one
    ZvAttention (attributes heads, dim, scale) of ours."""
    consts = constants(graph)
    links = Links(graph)
    made_by, only_use, uses = links.made_by, links.only_use, links.uses

    def attr(n, name, default=None):
        return next((helper.get_attribute_value(a) for a in n.attribute if a.name == name), default)

    def part(name):
        """The (slice index, [N, T, 3, heads, dim] source, nodes) of one of q, k, v: a slice of
        the first axis, squeezed."""
        reshape = made_by(name, "Squeeze") or made_by(name, "Reshape")
        sl = made_by(reshape.input[0], "Slice") if reshape is not None else None
        if sl is None or len(sl.input) != 1 or list(attr(sl, "axes", [])) != [0]:
            return None
        start, end = list(attr(sl, "starts", [])), list(attr(sl, "ends", []))
        if len(start) != 1 or len(end) != 1 or end[0] != start[0] + 1:
            return None
        return start[0], sl.input[0], [reshape, sl]

    gone = []
    for softmax in [n for n in graph.node if n.op_type == "Softmax"]:
        scores = made_by(softmax.input[0], "MatMul")
        mixed = only_use(softmax.output[0], "MatMul")
        if scores is None or mixed is None or mixed.input[0] != softmax.output[0] or attr(softmax, "axis") not in (3, -1):
            continue
        scaled = made_by(scores.input[0], "Mul")
        keys_t = made_by(scores.input[1], "Transpose")
        if scaled is None or keys_t is None or list(attr(keys_t, "perm", [])) != [0, 1, 3, 2]:
            continue
        q_name = next((i for i in scaled.input if i not in consts), None)
        c_name = next((i for i in scaled.input if i in consts), None)
        if q_name is None or c_name is None or consts[c_name].size != 1:
            continue
        q, k, v = part(q_name), part(keys_t.input[0]), part(mixed.input[1])
        if q is None or k is None or v is None or (q[0], k[0], v[0]) != (0, 1, 2) or len({q[1], k[1], v[1]}) != 1:
            continue
        heads_first = made_by(q[1], "Transpose")
        if heads_first is None or list(attr(heads_first, "perm", [])) != [2, 0, 3, 1, 4]:
            continue
        split = made_by(heads_first.input[0], "Reshape")
        if split is None or split.input[1] not in consts:
            continue
        shape = [int(x) for x in consts[split.input[1]]]
        if len(shape) != 5 or shape[2] != 3:
            continue
        steps_first = only_use(mixed.output[0], "Transpose")
        joined = only_use(steps_first.output[0], "Reshape") if steps_first is not None else None
        if joined is None or list(attr(steps_first, "perm", [])) != [0, 2, 1, 3]:
            continue
        if any(len(uses.get(n.output[0], [])) != 1 for n in (q[2][0], k[2][0], v[2][0], scaled, keys_t, scores)):
            continue
        if len(uses.get(heads_first.output[0], [])) != 3 or len(uses.get(split.output[0], [])) != 1:
            continue
        gone += [split, heads_first, *q[2], *k[2], *v[2], scaled, keys_t, scores, softmax, mixed, steps_first]
        qkv = split.input[0]
        joined.op_type = "ZvAttention"
        del joined.input[:]
        joined.input.append(qkv)
        del joined.attribute[:]
        joined.attribute.extend([helper.make_attribute("heads", shape[3]), helper.make_attribute("dim", shape[4]),
                                 helper.make_attribute("scale", float(consts[c_name]))])
    remove(graph, gone)


def own_depthwise(graph):
    """Geometry goes in one attribute, [kh, kw, stride_h, stride_w, pad_top, pad_left, pad_bottom,
    pad_right], so the layer does not depend on how the importer renames Conv's attributes."""
    inits = constants(graph)
    for n in graph.node:
        if n.op_type != "Conv" or n.input[1] not in inits:
            continue
        w = inits[n.input[1]]
        attrs = {a.name: helper.get_attribute_value(a) for a in n.attribute}
        group = attrs.get("group", 1)
        if w.ndim != 4 or w.shape[1] != 1 or group != w.shape[0] or tuple(w.shape[2:]) == (3, 3):
            continue
        if any(d != 1 for d in attrs.get("dilations", [1, 1])) or attrs.get("auto_pad", b"NOTSET") not in (b"NOTSET", "NOTSET"):
            continue
        strides = attrs.get("strides", [1, 1])
        pads = attrs.get("pads", [0, 0, 0, 0])
        if len(n.input) < 3 or n.input[2] not in inits:
            bias = numpy_helper.from_array(np.zeros(w.shape[0], dtype=np.float32), n.input[1] + "_zero_bias")
            graph.initializer.append(bias)
            inits[bias.name] = numpy_helper.to_array(bias)
            del n.input[2:]
            n.input.append(bias.name)
        n.op_type = "ZvDepthwiseConv"
        del n.attribute[:]
        n.attribute.append(helper.make_attribute("geometry", [int(w.shape[2]), int(w.shape[3]), int(strides[0]),
                                                              int(strides[1]), *map(int, pads)]))


def own_channel_scale(graph):
    """The squeeze-and-excitation blocks multiply a [N, C, H, W] tensor by a [N, C, 1, 1] gate
    (the HardSigmoid's output); OpenCV 4.6 runs that broadcast through its slow generic path, a
    layer of ours (ZvChannelScale: input 0 scaled per channel by input 1) runs it as a pass."""
    producer = producers(graph)
    for n in graph.node:
        if n.op_type != "Mul" or len(n.input) != 2:
            continue
        gates = [k for k in (0, 1) if n.input[k] in producer and producer[n.input[k]].op_type == "HardSigmoid"]
        if len(gates) != 1:
            continue
        gate = n.input[gates[0]]
        tensor = n.input[1 - gates[0]]
        n.op_type = "ZvChannelScale"
        del n.input[:]
        n.input.extend([tensor, gate])


def own_hard_swish(graph):
    """x * clip(x + 3, 0, 6) / 6, written out as four element-wise ops (four passes over the
    tensor in OpenCV), becomes one ZvHardSwish of ours. OpenCV's own HardSwish is not used: it
    would be fused into the convolution before it, which then leaves its fast path."""
    consts = constants(graph)
    producer = producers(graph)
    uses = users(graph)
    for o in graph.output:
        uses.setdefault(o.name, []).append(None)

    def scalar(name, value):
        return name in consts and consts[name].size == 1 and float(consts[name]) == value

    def only_use(name):
        u = uses.get(name, [])
        return u[0] if len(u) == 1 else None

    gone = []
    for clip in graph.node:
        if clip.op_type != "Clip" or len(clip.input) != 1:
            continue
        bounds = {a.name: helper.get_attribute_value(a) for a in clip.attribute}
        add = producer.get(clip.input[0])
        if bounds.get("min") != 0.0 or bounds.get("max") != 6.0 or add is None or add.op_type != "Add":
            continue
        x = next((a for a, b in (add.input, add.input[::-1]) if scalar(b, 3.0)), None)
        mul = only_use(clip.output[0])
        if x is None or only_use(add.output[0]) is not clip or mul is None or mul.op_type != "Mul":
            continue
        if sorted(mul.input) != sorted([x, clip.output[0]]):
            continue
        div = only_use(mul.output[0])
        if div is None or div.op_type != "Div" or div.input[0] != mul.output[0] or not scalar(div.input[1], 6.0):
            continue
        gone += [add, clip, mul]
        div.op_type = "ZvHardSwish"
        del div.input[:]
        div.input.append(x)
        del div.attribute[:]
    remove(graph, gone)


def scalar_affine_after(graph, name):
    """The chain `name * a + b` (either factor or term may be missing) of element-wise ops with
    scalar constants that alone use `name` and each other's result: (a, b, the chain's last output,
    its nodes), or None."""
    consts = constants(graph)
    uses = users(graph)
    outputs = {o.name for o in graph.output}

    def scalar_op(value, op):
        u = uses.get(value, [])
        if len(u) != 1 or value in outputs or u[0].op_type != op or len(u[0].input) != 2:
            return None, None
        n = u[0]
        other = n.input[1] if n.input[0] == value else n.input[0]
        if other == value or other not in consts or consts[other].size != 1:
            return None, None
        return n, float(consts[other])

    a, b, last, nodes = 1.0, 0.0, name, []
    mul, f = scalar_op(last, "Mul")
    if mul is not None:
        a, last = f, mul.output[0]
        nodes.append(mul)
    add, t = scalar_op(last, "Add")
    if add is not None:
        b, last = t, add.output[0]
        nodes.append(add)
    return (a, b, last, nodes) if nodes else None


def bypass(graph, nodes, old, new):
    """Drops `nodes` and makes their users read `new` where they read `old`."""
    remove(graph, nodes)
    for n in graph.node:
        for k, i in enumerate(n.input):
            if i == old:
                n.input[k] = new
    for o in graph.output:
        if o.name == old:
            o.name = new


def fold_affine_into_conv(graph):
    """The learnable affine blocks after each convolution (`conv * a + b`, scalars) become the
    convolution's own weights and bias: two passes over the tensor fewer per block."""
    # bypass() rebuilds the node list, so each node is looked up again by its output.
    for out in [n.output[0] for n in graph.node if n.op_type == "Conv"]:
        conv = next(n for n in graph.node if n.output[0] == out)
        consts = constants(graph)
        if conv.input[1] not in consts or (len(conv.input) > 2 and conv.input[2] not in consts):
            continue
        chain = scalar_affine_after(graph, conv.output[0])
        if chain is None:
            continue
        a, b, last, nodes = chain
        w = consts[conv.input[1]].astype(np.float32)
        bias = consts[conv.input[2]].astype(np.float32) if len(conv.input) > 2 else np.zeros(w.shape[0], np.float32)
        wt = numpy_helper.from_array((w * np.float32(a)).astype(np.float32), conv.output[0] + "_folded_w")
        bt = numpy_helper.from_array((bias * np.float32(a) + np.float32(b)).astype(np.float32), conv.output[0] + "_folded_b")
        graph.initializer.extend([wt, bt])
        del conv.input[1:]
        conv.input.extend([wt.name, bt.name])
        bypass(graph, nodes, last, out)


def fold_affine_into_hard_swish(graph):
    """The affine block after each activation (`hardswish(x) * a + b`) is done by ZvHardSwish in
    the same pass (attributes scale and shift)."""
    for out in [n.output[0] for n in graph.node if n.op_type == "ZvHardSwish"]:
        act = next(n for n in graph.node if n.output[0] == out)
        chain = scalar_affine_after(graph, act.output[0])
        if chain is None:
            continue
        a, b, last, nodes = chain
        act.attribute.extend([helper.make_attribute("scale", a), helper.make_attribute("shift", b)])
        bypass(graph, nodes, last, out)


def square_as_mul(graph):
    consts = constants(graph)
    for n in graph.node:
        if n.op_type == "Pow" and n.input[1] in consts and consts[n.input[1]].size == 1 and float(consts[n.input[1]]) == 2.0:
            n.op_type = "Mul"
            n.input[1] = n.input[0]


def cut_output_bias(model):
    """Ends the graph at the classifier's MatMul, without the bias the importer would have to
    broadcast per width and the softmax (classifier_best gives both back inside ZvMatMul). The
    bias is also written beside the graph as little-endian float32."""
    g = model.graph
    softmax = next(n for n in g.node if n.op_type == "Softmax" and n.output[0] == g.output[0].name)
    add = next(n for n in g.node if n.output[0] == softmax.input[0])
    matmul, bias_name = add.input
    consts = constants(g)
    bias = consts[bias_name].astype("<f4")
    global rec_bias
    rec_bias = bias.tobytes()
    classes = bias.shape[-1]
    out = g.output[0]
    out.name = matmul
    dims = out.type.tensor_type.shape.dim
    dims[0].ClearField("dim_param")
    dims[0].dim_value = 1
    dims[1].ClearField("dim_param")
    dims[1].dim_value = static_shapes(model)[matmul][1] if matmul in static_shapes(model) else 0
    dims[2].dim_value = classes
    g.node.remove(softmax)
    g.node.remove(add)


def classifier_best(model):
    """The classifier (ZvMatMul, the graph's output) takes its bias back and gives each step's
    best class and that class's softmax probability, [1, T, 2], in place of the scores of every
    class: a net then never holds a line's scores whole."""
    g = model.graph
    matmul = next(n for n in g.node if n.output[0] == g.output[0].name)
    if matmul.op_type != "ZvMatMul" or len(matmul.input) != 2:
        raise SystemExit("the classifier is not a plain ZvMatMul")
    bias = numpy_helper.from_array(np.frombuffer(rec_bias, dtype="<f4").astype(np.float32), matmul.output[0] + "_bias")
    g.initializer.append(bias)
    matmul.input.append(bias.name)
    matmul.attribute.append(helper.make_attribute("best", 1))
    g.output[0].type.tensor_type.shape.dim[2].dim_value = 2


rec_bias = None


def static_shapes(model):
    del model.graph.value_info[:]
    inferred = shape_inference.infer_shapes(model)
    shapes = {}
    for vi in list(inferred.graph.value_info) + list(inferred.graph.input) + list(inferred.graph.output):
        t = vi.type.tensor_type
        if t.HasField("shape") and all(d.HasField("dim_value") for d in t.shape.dim):
            shapes[vi.name] = [d.dim_value for d in t.shape.dim]
    return shapes


def fold_shapes(model):
    """Evaluates the Shape-driven subgraphs with the now static input and replaces them by
    constants."""
    g = model.graph
    changed = True
    while changed:
        changed = False
        shapes = static_shapes(model)
        consts = constants(g)
        for idx, n in enumerate(g.node):
            if n.op_type == "Constant":
                continue
            val = evaluate(n, consts, shapes)
            if val is None:
                continue
            g.node[idx].CopyFrom(helper.make_node("Constant", [], [n.output[0]],
                                                  value=numpy_helper.from_array(val, n.output[0])))
            consts[n.output[0]] = val
            changed = True


def evaluate(n, consts, shapes):
    ins = n.input
    if n.op_type == "Shape" and ins[0] in shapes:
        return np.array(shapes[ins[0]], dtype=np.int64)
    if not all(i in consts for i in ins if i):
        return None
    v = [consts[i] for i in ins]
    attrs = {a.name: helper.get_attribute_value(a) for a in n.attribute}
    op = n.op_type
    if op == "Gather":
        return np.take(v[0], v[1], axis=attrs.get("axis", 0))
    if op == "Cast":
        return v[0].astype(onnx.mapping.TENSOR_TYPE_TO_NP_TYPE[attrs["to"]])
    if op == "Unsqueeze":
        out = v[0]
        for a in sorted(attrs["axes"]):
            out = np.expand_dims(out, a)
        return out
    if op == "Squeeze":
        return np.squeeze(v[0], axis=tuple(attrs["axes"])) if "axes" in attrs else np.squeeze(v[0])
    if op == "Concat":
        return np.concatenate(v, axis=attrs["axis"])
    if op == "Slice":
        if "starts" in attrs:
            starts, ends, axes = attrs["starts"], attrs["ends"], attrs.get("axes")
        else:
            starts, ends = v[1], v[2]
            axes = v[3] if len(v) > 3 else None
        if axes is None:
            axes = range(len(starts))
        sl = [slice(None)] * v[0].ndim
        for s, e, a in zip(starts, ends, axes):
            sl[a] = slice(int(s), int(min(e, 2**62)))
        return v[0][tuple(sl)]
    arith = {"Add": np.add, "Sub": np.subtract, "Mul": np.multiply, "Div": np.floor_divide}
    if op in arith and all(x.dtype.kind in "iu" for x in v):
        return arith[op](v[0], v[1]).astype(v[0].dtype)
    if op in arith:
        return (np.true_divide if op == "Div" else arith[op])(v[0], v[1]).astype(v[0].dtype)
    return None


if __name__ == "__main__":
    main()
