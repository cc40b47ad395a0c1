#!/usr/bin/python3
"""Rewrites the PP-OCR ONNX graphs into forms OpenCV 4.6's DNN importer reads correctly.

usage: patch_models.py det IN OUT
       patch_models.py rec IN OUT WIDTH     (also writes OUT.bias)

det: Clip takes its bounds as attributes (the importer ignores bound inputs).
rec: the input is fixed at [1, 3, 48, WIDTH] and every shape computation is folded into
constants, since the importer refuses Shape on dynamic dimensions and bakes the imported
shapes into its layers (hence one graph per width). Per-channel constants of element-wise ops
on [1, T, C] tensors are stored at full shape, which the importer broadcasts correctly.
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
    elif kind == "rec":
        width = int(sys.argv[4])
        fix_rec(model, width)
    else:
        raise SystemExit("unknown kind " + kind)
    drop_unused(g)
    onnx.save(model, dst)
    if rec_bias is not None:
        with open(dst + ".bias", "wb") as f:
            f.write(rec_bias)


def fix_rec(model, width):
    g = model.graph
    dims = g.input[0].type.tensor_type.shape.dim
    for d, v in zip(dims, (1, 3, 48, width)):
        d.ClearField("dim_param")
        d.dim_value = v
    clip_bounds_as_attributes(g)
    fold_shapes(model)
    cut_output_bias(model)
    tile_broadcast_constants(model)
    fold_affine_into_conv(g)
    own_depthwise(g)
    own_channel_scale(g)
    own_hard_swish(g)
    fold_affine_into_hard_swish(g)
    own_matmul(g)
    square_as_mul(g)


def own_matmul(graph):
    """A tensor times a constant 2-d matrix (the classifier and the attention blocks' linear
    layers) runs as ZvMatMul, a tiled product of ours: OpenCV 4.6 runs these at a fraction of the
    speed of its convolutions."""
    consts = constants(graph)
    for n in graph.node:
        if n.op_type == "MatMul" and n.input[0] not in consts and n.input[1] in consts and consts[n.input[1]].ndim == 2:
            n.op_type = "ZvMatMul"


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
    producer = {o: n for n in graph.node for o in n.output}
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
    producer = {o: n for n in graph.node for o in n.output}
    uses = {}
    for n in graph.node:
        for i in n.input:
            uses.setdefault(i, []).append(n)
    for o in graph.output:
        uses.setdefault(o.name, []).append(None)

    def scalar(name, value):
        return name in consts and consts[name].size == 1 and float(consts[name]) == value

    def only_use(name):
        u = uses.get(name, [])
        return u[0] if len(u) == 1 else None

    gone = set()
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
        gone.update(n.output[0] for n in (add, clip, mul))
        div.op_type = "ZvHardSwish"
        del div.input[:]
        div.input.append(x)
        del div.attribute[:]
    keep = [n for n in graph.node if n.output[0] not in gone]
    del graph.node[:]
    graph.node.extend(keep)


def scalar_affine_after(graph, name):
    """The chain `name * a + b` (either factor or term may be missing) of element-wise ops with
    scalar constants that alone use `name` and each other's result: (a, b, the chain's last output,
    its nodes), or None."""
    consts = constants(graph)
    uses = {}
    for n in graph.node:
        for i in n.input:
            uses.setdefault(i, []).append(n)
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
    gone = {id(n) for n in nodes}
    keep = [n for n in graph.node if id(n) not in gone]
    for n in keep:
        for k, i in enumerate(n.input):
            if i == old:
                n.input[k] = new
    for o in graph.output:
        if o.name == old:
            o.name = new
    del graph.node[:]
    graph.node.extend(keep)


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
    """Ends the graph at the classifier's MatMul: its bias (as large as the output) would have
    to be tiled per width, so the engine adds it and takes the softmax itself. The bias is
    written beside the graph as little-endian float32."""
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


def tile_broadcast_constants(model):
    """The importer broadcasts a constant operand of an element-wise op only in a few layouts;
    a per-channel vector against a [1, T, C] tensor comes out wrong or fails, so such constants
    are stored at the full shape."""
    g = model.graph
    shapes = static_shapes(model)
    inits = {i.name: i for i in g.initializer}
    const_nodes = {n.output[0]: n for n in g.node if n.op_type == "Constant"}
    for n in g.node:
        if n.op_type not in ("Add", "Mul", "Sub", "Div") or len(n.input) != 2:
            continue
        for k in (0, 1):
            c, other = n.input[k], n.input[1 - k]
            full = shapes.get(other)
            if full is None or len(full) != 3:
                continue
            if c in inits:
                arr = numpy_helper.to_array(inits[c])
            elif c in const_nodes:
                arr = numpy_helper.to_array(const_nodes[c].attribute[0].t)
            else:
                continue
            if arr.size <= 1 or list(arr.shape) == full:
                continue
            name = c + "_tiled_" + "x".join(map(str, full))
            if name not in inits:
                t = numpy_helper.from_array(np.ascontiguousarray(np.broadcast_to(arr, full)).astype(arr.dtype), name)
                g.initializer.append(t)
                inits[name] = t
            n.input[k] = name


def fold_shapes(model):
    """Evaluates the Shape-driven subgraphs with the now static input and replaces them by
    constants."""
    g = model.graph
    changed = True
    while changed:
        changed = False
        del g.value_info[:]
        inferred = shape_inference.infer_shapes(model)
        shapes = {}
        for vi in list(inferred.graph.value_info) + list(inferred.graph.input) + list(inferred.graph.output):
            t = vi.type.tensor_type
            if t.HasField("shape") and all(d.HasField("dim_value") for d in t.shape.dim):
                shapes[vi.name] = [d.dim_value for d in t.shape.dim]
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
