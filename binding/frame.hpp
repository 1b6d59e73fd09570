// The extension frame shared by every ondrix module.
//
// A module source includes this header once, declares its classes as traits structs
// (record type, type name, docstring, create and destroy) and builds their method and
// property tables from the templates below. Everything every class has in common lives
// here: the handle object and its lifecycle, the destroyed guard, the context manager,
// argument conventions, input conversion, the block-call families with their `out=`
// rules, snapshots, properties, the lock-released call and module initialisation.
//
// Conventions of the core functions these templates wrap (element types T/In/Out are
// uint8_t ... int64_t, float, double or cf32):
//   producer     size_t f(Rec*, size_t request, T* out, size_t capacity)
//   control      size_t f(Rec*, const In* in, size_t n, T* out, size_t capacity)
//   tuple        size_t f(Rec*, size_t request, T1*, T2*, size_t capacity)
//   tuple ctrl   size_t f(Rec*, const In* in, size_t n, T1*, T2*, size_t capacity)
//   transform    void   f(Rec*, const In* in, Out* out, size_t n)
//   fixed        void   f(Rec*, Out* out, size_t n)
//   bound        size_t f(const Rec*)            per-call bound  size_t f(const Rec*, size_t)
//   snapshot     size_t bytes(const Rec*), void get(const Rec*, uint8_t*), int set(Rec*, const uint8_t*)
#pragma once

#include <Python.h>
#include <numpy/arrayobject.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common.hpp"

namespace ox {

// ---------------------------------------------------------------------------------------
// Small utilities

// A compile-time string, so method names can be template arguments (parser messages
// name the method: "steps_u32() takes at most 2 arguments").
template <std::size_t L>
struct name {
    char s[L];
    constexpr name(const char (&a)[L]) { std::copy_n(a, L, s); }
};

// Owning reference; releases on scope exit unless released to the caller.
class Ref {
  public:
    Ref() = default;
    explicit Ref(PyObject* o) : o_(o) {}
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& r) noexcept : o_(r.o_) { r.o_ = nullptr; }
    Ref& operator=(Ref&& r) noexcept {
        if (this != &r) {
            Py_XDECREF(o_);
            o_ = r.o_;
            r.o_ = nullptr;
        }
        return *this;
    }
    ~Ref() { Py_XDECREF(o_); }
    PyObject* get() const { return o_; }
    PyArrayObject* arr() const { return reinterpret_cast<PyArrayObject*>(o_); }
    PyObject* release() {
        PyObject* o = o_;
        o_ = nullptr;
        return o;
    }
    explicit operator bool() const { return o_ != nullptr; }

  private:
    PyObject* o_ = nullptr;
};

// Function signature introspection for the core functions wrapped below.
template <class F>
struct fn;
template <class R, class... A>
struct fn<R (*)(A...)> {
    using ret = R;
    static constexpr std::size_t arity = sizeof...(A);
    template <std::size_t I>
    using arg = std::tuple_element_t<I, std::tuple<A...>>;
};
template <auto F>
using rec_of = std::remove_cv_t<std::remove_pointer_t<typename fn<decltype(F)>::template arg<0>>>;
template <auto F, std::size_t I>
using elem_of = std::remove_cv_t<std::remove_pointer_t<typename fn<decltype(F)>::template arg<I>>>;

// ---------------------------------------------------------------------------------------
// Element types

template <class T>
struct dtype;
#define OX_DTYPE(T, NUM, KIND)                    \
    template <>                                   \
    struct dtype<T> {                             \
        static constexpr int num = NUM;           \
        static constexpr char kind = KIND;        \
    };
OX_DTYPE(std::uint8_t, NPY_UINT8, 'u')
OX_DTYPE(std::int8_t, NPY_INT8, 'i')
OX_DTYPE(std::uint16_t, NPY_UINT16, 'u')
OX_DTYPE(std::int16_t, NPY_INT16, 'i')
OX_DTYPE(std::uint32_t, NPY_UINT32, 'u')
OX_DTYPE(std::int32_t, NPY_INT32, 'i')
OX_DTYPE(std::uint64_t, NPY_UINT64, 'u')
OX_DTYPE(std::int64_t, NPY_INT64, 'i')
OX_DTYPE(float, NPY_FLOAT32, 'f')
OX_DTYPE(double, NPY_FLOAT64, 'f')
OX_DTYPE(cf32, NPY_COMPLEX64, 'c')
#undef OX_DTYPE

// True when `a` holds exactly T: same kind and width (so both 64-bit integer spellings
// pass), native byte order, aligned. Anything else would have native words written into
// memory that does not hold them.
template <class T>
bool holds(PyArrayObject* a) {
    PyArray_Descr* d = PyArray_DESCR(a);
    return PyTypeNum_ISNUMBER(PyArray_TYPE(a)) && d->kind == dtype<T>::kind &&
           PyArray_ITEMSIZE(a) == static_cast<npy_intp>(sizeof(T)) && PyArray_ISNBO(d->byteorder) &&
           PyArray_ISALIGNED(a);
}

template <class T>
T* data(PyArrayObject* a) {
    return static_cast<T*>(PyArray_DATA(a));
}
inline std::size_t size(PyArrayObject* a) { return static_cast<std::size_t>(PyArray_SIZE(a)); }

// Converts any array-like to a C-contiguous, aligned, native array of T, by safe casts only
// (the array library raises for an unsafe one). None is not an array-like.
template <class T>
Ref input(PyObject* obj, const char* argname) {
    if (obj == Py_None) {
        PyErr_Format(PyExc_TypeError, "%s must be an array-like, not None", argname);
        return Ref();
    }
    PyArray_Descr* d = PyArray_DescrFromType(dtype<T>::num);
    if (!d) return Ref();
    return Ref(PyArray_FromAny(obj, d, 0, 0, NPY_ARRAY_IN_ARRAY, nullptr));
}

// A caller-supplied array we write into: exactly T, C-contiguous, writable.
template <class T>
PyArrayObject* writable(PyObject* obj, const char* message) {
    if (PyArray_Check(obj)) {
        auto* a = reinterpret_cast<PyArrayObject*>(obj);
        if (holds<T>(a) && PyArray_IS_C_CONTIGUOUS(a) && PyArray_ISWRITEABLE(a)) return a;
    }
    PyErr_SetString(PyExc_TypeError, message);
    return nullptr;
}

inline constexpr const char out_message[] =
    "out must be a writable, C-contiguous ndarray of the output dtype";

// A fresh, uninitialised 1-D array. A negative or huge length is refused by the array
// library (ValueError / MemoryError).
template <class T>
Ref fresh(npy_intp n) {
    return Ref(PyArray_SimpleNew(1, &n, dtype<T>::num));
}
template <class T>
Ref fresh(std::size_t n) {
    return fresh<T>(static_cast<npy_intp>(n));
}

// Shrinks a fresh array in place to `n` elements; on failure the array is released.
inline bool shrink(Ref& a, std::size_t n) {
    if (static_cast<npy_intp>(n) == PyArray_SIZE(a.arr())) return true;
    npy_intp dim = static_cast<npy_intp>(n);
    PyArray_Dims dims = {&dim, 1};
    PyObject* r = PyArray_Resize(a.arr(), &dims, 0, NPY_CORDER);
    if (!r) {
        Py_DECREF(a.release());
        return false;
    }
    Py_DECREF(r);
    return true;
}

// A 1-D view of the first `n` elements of `base`, holding `base` alive.
template <class T>
PyObject* view(PyArrayObject* base, std::size_t n) {
    npy_intp dim = static_cast<npy_intp>(n);
    PyObject* v = PyArray_New(&PyArray_Type, 1, &dim, dtype<T>::num, nullptr, PyArray_DATA(base), 0,
                              NPY_ARRAY_CARRAY, nullptr);
    if (!v) return nullptr;
    Py_INCREF(base);
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(v), reinterpret_cast<PyObject*>(base)) < 0) {
        Py_DECREF(v);
        return nullptr;
    }
    return v;
}

// Runs `fill(in, n, out)` over a converted input and a fresh output of the same length;
// the shape of every element-wise module function.
template <class In, class Out, class F>
PyObject* map_1to1(PyObject* obj, const char* argname, F&& fill) {
    Ref in = input<In>(obj, argname);
    if (!in) return nullptr;
    std::size_t n = size(in.arr());
    Ref out = fresh<Out>(n);
    if (!out) return nullptr;
    fill(data<In>(in.arr()), n, data<Out>(out.arr()));
    return out.release();
}

// Python values of core results.
template <class T>
PyObject* to_py(T v) {
    if constexpr (std::is_same_v<T, bool>)
        return PyBool_FromLong(v);
    else if constexpr (std::is_floating_point_v<T>)
        return PyFloat_FromDouble(static_cast<double>(v));
    else if constexpr (std::is_unsigned_v<T>)
        return PyLong_FromUnsignedLongLong(v);
    else
        return PyLong_FromLongLong(v);
}

// Argument parsing with a `const char*` keyword list.
inline bool parse(PyObject* args, PyObject* kw, const char* format, std::initializer_list<const char*> kwlist,
                  auto... out) {
    char* kws[17] = {};
    std::size_t i = 0;
    for (const char* k : kwlist)
        if (i < 16) kws[i++] = const_cast<char*>(k);
    return PyArg_ParseTupleAndKeywords(args, kw, format, kws, out...) != 0;
}

// An enumerated string: the index of the exact (case-sensitive, whole) match, or -1 with
// ValueError(message % received) raised. `message` holds one %s for the received text.
inline int choose(const char* s, std::initializer_list<const char*> choices, const char* message) {
    int i = 0;
    for (const char* c : choices) {
        if (std::strcmp(s, c) == 0) return i;
        ++i;
    }
    PyErr_Format(PyExc_ValueError, message, s);
    return -1;
}

// ---------------------------------------------------------------------------------------
// Handle objects and their lifecycle

// Every instance: the object header and one owning pointer to its core record.
struct Handle {
    PyObject_HEAD void* handle;
};
inline void*& handle_of(PyObject* self) { return reinterpret_cast<Handle*>(self)->handle; }

// Records inside a lock-released core call. Touched only with the interpreter lock held.
// A record released while busy is destroyed by the call's end instead.
struct Busy {
    int calls = 0;
    void (*deferred)(void*) = nullptr;
};
inline std::unordered_map<void*, Busy>& busy_table() {
    static std::unordered_map<void*, Busy> t;
    return t;
}

inline void release_record(void* rec, void (*destroy)(void*)) {
    if (!rec) return;
    auto it = busy_table().find(rec);
    if (it != busy_table().end())
        it->second.deferred = destroy;
    else
        destroy(rec);
}

// Runs `f()` (the core call) with the interpreter lock released. The record stays
// alive until the call returns even if another thread destroys the instance meanwhile.
template <class F>
auto unlocked(void* rec, F&& f) {
    busy_table()[rec].calls++;
    using R = decltype(f());
    PyThreadState* ts = PyEval_SaveThread();
    if constexpr (std::is_void_v<R>) {
        f();
        PyEval_RestoreThread(ts);
        auto it = busy_table().find(rec);
        if (--it->second.calls == 0) {
            auto d = it->second.deferred;
            busy_table().erase(it);
            if (d) d(rec);
        }
    } else {
        R r = f();
        PyEval_RestoreThread(ts);
        auto it = busy_table().find(rec);
        if (--it->second.calls == 0) {
            auto d = it->second.deferred;
            busy_table().erase(it);
            if (d) d(rec);
        }
        return r;
    }
}

// The destroyed guard: the live record, or RuntimeError "destroyed".
template <class Rec>
Rec* live(PyObject* self) {
    void* h = handle_of(self);
    if (!h) PyErr_SetString(PyExc_RuntimeError, "destroyed");
    return static_cast<Rec*>(h);
}

// A class is declared by a traits struct C:
//   using rec = nco_t;
//   static constexpr const char* type_name = "source.NCO";
//   static constexpr const char* doc = "NCO(norm_freq=0.0, nmax=0)\n\n...";
//   static constexpr const char* create_name = "nco_create";
//   static void destroy(nco_t*);
//   static int create(PyObject* args, PyObject* kw, nco_t** out);
//     -> -1 when argument parsing failed (exception set); otherwise 0 with *out the new
//        record, or NULL for a failed create (MemoryError "<create_name> returned NULL"
//        unless create raised its own exception).
// or, for a record whose creation touches process-wide state, in two phases:
//   struct params {...};
//   static int parse(PyObject* args, PyObject* kw, params& a);  // -1: parse failed
//   static nco_t* make(const params& a);                        // NULL: failed create
// so that a second __init__ releases the previous record before making the new one.
template <class C>
struct Type {
    using Rec = typename C::rec;
    static inline PyTypeObject type;
    static inline std::vector<PyMethodDef> methods;
    static inline std::vector<PyGetSetDef> props;

    static void destroy_erased(void* r) { C::destroy(static_cast<Rec*>(r)); }

    static int init(PyObject* self, PyObject* args, PyObject* kw) {
        Rec* r = nullptr;
        if constexpr (requires { typename C::params; }) {
            // Two-phase classes: the previous record goes before the new one is made
            // (for records that hold process-wide resources, such as signal handlers).
            typename C::params a{};
            if (C::parse(args, kw, a) < 0) return -1;
            void* old = handle_of(self);
            handle_of(self) = nullptr;
            release_record(old, &destroy_erased);
            r = C::make(a);
            handle_of(self) = r;
        } else {
            if (C::create(args, kw, &r) < 0) return -1;
            // A second __init__ replaces the record: release the previous one.
            void* old = handle_of(self);
            handle_of(self) = r;
            release_record(old, &destroy_erased);
        }
        if (!r) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_MemoryError, "%s returned NULL", C::create_name);
            return -1;
        }
        return 0;
    }

    static void dealloc(PyObject* self) {
        void* r = handle_of(self);
        handle_of(self) = nullptr;
        release_record(r, &destroy_erased);
        Py_TYPE(self)->tp_free(self);
    }

    static PyObject* destroy_method(PyObject* self, PyObject*) {
        void* r = handle_of(self);
        handle_of(self) = nullptr;
        release_record(r, &destroy_erased);
        Py_RETURN_NONE;
    }
    static PyObject* enter(PyObject* self, PyObject*) { return Py_NewRef(self); }
    static PyObject* exit(PyObject* self, PyObject*) { return destroy_method(self, nullptr); }
};

using Methods = std::vector<PyMethodDef>;
using Props = std::vector<PyGetSetDef>;


// The lifecycle methods every class has: destroy, __enter__, __exit__. define() appends
// them after the class's own methods unless a group already places them (a class whose
// methods come in a fixed order lists ox::lifecycle<C>() where they belong).
template <class C>
Methods lifecycle() {
    using T = Type<C>;
    return {
        {"destroy", reinterpret_cast<PyCFunction>(&T::destroy_method), METH_NOARGS,
         "destroy() -> None\n\nRelease the core record now; idempotent."},
        {"__enter__", reinterpret_cast<PyCFunction>(&T::enter), METH_NOARGS,
         "__enter__() -> self\n\nEnter a with block; returns the instance."},
        {"__exit__", reinterpret_cast<PyCFunction>(&T::exit), METH_VARARGS,
         "__exit__(*exc_info) -> None\n\nLeave a with block: destroy() the instance."},
    };
}

// Readies the static type of class C with its methods and properties; the lifecycle
// methods (destroy, __enter__, __exit__) are added here for every class.
// `groups` are concatenated, e.g. {class_methods, ox::snapshot<...>()}.
template <class C>
int define(std::initializer_list<Methods> groups, const Props& props = {}) {
    using T = Type<C>;
    T::methods.clear();
    for (const Methods& g : groups) T::methods.insert(T::methods.end(), g.begin(), g.end());
    const bool placed = std::any_of(T::methods.begin(), T::methods.end(),
                                    [](const PyMethodDef& d) { return std::strcmp(d.ml_name, "destroy") == 0; });
    if (!placed) {
        const Methods life = lifecycle<C>();
        T::methods.insert(T::methods.end(), life.begin(), life.end());
    }
    T::methods.push_back({nullptr, nullptr, 0, nullptr});
    T::props = props;
    T::props.push_back({nullptr, nullptr, nullptr, nullptr, nullptr});

    T::type = PyTypeObject{};
    PyTypeObject& t = T::type;
    Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);  // static: never deallocated
    t.tp_name = C::type_name;
    t.tp_doc = C::doc;
    t.tp_basicsize = sizeof(Handle);
    t.tp_itemsize = 0;
    t.tp_flags = Py_TPFLAGS_DEFAULT;
    t.tp_new = PyType_GenericNew;
    t.tp_init = &T::init;
    t.tp_dealloc = &T::dealloc;
    t.tp_methods = T::methods.data();
    t.tp_getset = T::props.size() > 1 ? T::props.data() : nullptr;
    return PyType_Ready(&t);
}

template <class C>
PyObject* type_object() {
    return reinterpret_cast<PyObject*>(&Type<C>::type);
}

// ---------------------------------------------------------------------------------------
// Methods. Every method is METH_VARARGS | METH_KEYWORDS so the destroyed guard runs
// before the parser looks at any argument.

using Impl = PyObject* (*)(PyObject*, PyObject*, PyObject*);

inline PyMethodDef def(const char* name, Impl impl, const char* doc) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(impl)),
            METH_VARARGS | METH_KEYWORDS, doc};
}

// The parser format "<format>:<method name>", built once per method.
template <name N, name Format>
const char* fmt() {
    static const std::string f = std::string(Format.s) + ":" + N.s;
    return f.c_str();
}

inline bool no_args(PyObject* args, PyObject* kw, const char* format) {
    static const char* none[] = {nullptr};
    return PyArg_ParseTupleAndKeywords(args, kw, format, const_cast<char**>(none)) != 0;
}

// A method with no arguments returning the core function's result (None for void).
template <name N, auto F>
PyMethodDef noargs(const char* doc) {
    Impl impl = [](PyObject* self, PyObject* args, PyObject* kw) -> PyObject* {
        auto* r = live<rec_of<F>>(self);
        if (!r || !no_args(args, kw, fmt<N, "">())) return nullptr;
        if constexpr (std::is_void_v<typename fn<decltype(F)>::ret>) {
            F(r);
            Py_RETURN_NONE;
        } else {
            return to_py(F(r));
        }
    };
    return def(N.s, impl, doc);
}

// A method with its own parsing: F(Rec*, args, kw) runs after the destroyed guard.
template <name N, auto F>
PyMethodDef method(const char* doc) {
    Impl impl = [](PyObject* self, PyObject* args, PyObject* kw) -> PyObject* {
        auto* r = live<rec_of<F>>(self);
        if (!r) return nullptr;
        return F(r, args, kw);
    };
    return def(N.s, impl, doc);
}

// Parser codes of scalar arguments: float 'f', double 'd', int32 'i' (OverflowError out of
// range), uint32 'I' and uint64 'K' (taken modulo 2^32 / 2^64).
template <class P>
struct scalar_code;
template <>
struct scalar_code<float> {
    using parsed = float;
    static constexpr name<2> code{"f"};
};
template <>
struct scalar_code<double> {
    using parsed = double;
    static constexpr name<2> code{"d"};
};
template <>
struct scalar_code<std::int32_t> {
    using parsed = int;
    static constexpr name<2> code{"i"};
};
template <>
struct scalar_code<std::uint32_t> {
    using parsed = unsigned int;
    static constexpr name<2> code{"I"};
};
template <>
struct scalar_code<std::uint64_t> {
    using parsed = unsigned long long;
    static constexpr name<2> code{"K"};
};

// step(x): one scalar argument, parsed as P (by default the core's own argument type) and
// handed to the core (narrowed to its argument type), returning the core's result.
template <name N, auto F, class P = std::remove_cv_t<typename fn<decltype(F)>::template arg<1>>>
PyMethodDef scalar(const char* doc) {
    Impl impl = [](PyObject* self, PyObject* args, PyObject* kw) -> PyObject* {
        using Arg = std::remove_cv_t<typename fn<decltype(F)>::template arg<1>>;
        auto* r = live<rec_of<F>>(self);
        if (!r) return nullptr;
        typename scalar_code<P>::parsed x;
        if (!parse(args, kw, fmt<N, scalar_code<P>::code>(), {"x"}, &x)) return nullptr;
        return to_py(F(r, static_cast<Arg>(x)));
    };
    return def(N.s, impl, doc);
}

// A module function of scalar arguments, every one required, positional or keyword, each
// parsed by its core type as above; returns the core's result.
template <name N, auto F, name... Kw>
PyMethodDef function(const char* doc) {
    using Sig = fn<decltype(F)>;
    static_assert(Sig::arity == sizeof...(Kw), "one keyword per argument");
    Impl impl = [](PyObject*, PyObject* args, PyObject* kw) -> PyObject* {
        return [&]<std::size_t... I>(std::index_sequence<I...>) -> PyObject* {
            static const std::string format =
                std::string{scalar_code<std::remove_cv_t<typename Sig::template arg<I>>>::code.s[0]...} + ":" + N.s;
            std::tuple<typename scalar_code<std::remove_cv_t<typename Sig::template arg<I>>>::parsed...> v{};
            if (!parse(args, kw, format.c_str(), {Kw.s...}, &std::get<I>(v)...)) return nullptr;
            return to_py(F(static_cast<typename Sig::template arg<I>>(std::get<I>(v))...));
        }(std::make_index_sequence<Sig::arity>{});
    };
    return def(N.s, impl, doc);
}

// Parses name(<arg>, out=None) and converts <arg> to a C-contiguous array of In; `out`
// is left to the caller's family rule.
template <name N, name Arg, class In>
Ref input_and_out(PyObject* args, PyObject* kw, PyObject** out) {
    PyObject* obj;
    if (!parse(args, kw, fmt<N, "O|O">(), {Arg.s, "out"}, &obj, out)) return Ref();
    return input<In>(obj, Arg.s);
}

// Shared tail of the producer, control and sized-input families: size `need`, call the
// stepper into a fresh array or the caller's `out`, return the written part.
template <class T, class Step>
PyObject* produce(std::size_t need, PyObject* out, Step&& step) {
    if (out == Py_None) {
        Ref a = fresh<T>(need);
        if (!a) return nullptr;
        std::size_t wrote = step(data<T>(a.arr()), need);
        if (!shrink(a, wrote)) return nullptr;
        return a.release();
    }
    PyArrayObject* o = writable<T>(out, out_message);
    if (!o) return nullptr;
    std::size_t room = size(o);
    if (room < need) {
        PyErr_Format(PyExc_ValueError, "out has %zu elements, need >= %zu", room, need);
        return nullptr;
    }
    std::size_t wrote = step(data<T>(o), room);
    return view<T>(o, wrote);
}

// Producer family: name(count=1, out=None). Bound is state-only (0: none).
template <name N, auto Step, auto Bound>
PyMethodDef producer(const char* doc) {
    Impl impl = [](PyObject* self, PyObject* args, PyObject* kw) -> PyObject* {
        using Rec = rec_of<Step>;
        using T = elem_of<Step, 2>;
        auto* r = live<Rec>(self);
        if (!r) return nullptr;
        Py_ssize_t count = 1;
        PyObject* out = Py_None;
        if (!parse(args, kw, fmt<N, "|nO">(), {"count", "out"}, &count, &out)) return nullptr;
        std::size_t request = static_cast<std::size_t>(count);
        std::size_t need;
        if constexpr (fn<decltype(Bound)>::arity == 1)
            need = std::max(request, Bound(r));
        else
            need = Bound(r, request);
        return produce<T>(need, out, [&](T* o, std::size_t cap) { return Step(r, request, o, cap); });
    };
    return def(N.s, impl, doc);
}

// Control and sized-input families: name(<arg>, out=None), the request being the element
// count of the converted input. A state-only bound gives need = max(n, bound); a per-call
// bound gives need = bound(n).
template <name N, name Arg, auto Step, auto Bound>
PyMethodDef input_driven(const char* doc) {
    Impl impl = [](PyObject* self, PyObject* args, PyObject* kw) -> PyObject* {
        using Rec = rec_of<Step>;
        using In = elem_of<Step, 1>;
        using T = elem_of<Step, 3>;
        auto* r = live<Rec>(self);
        if (!r) return nullptr;
        PyObject* out = Py_None;
        Ref in = input_and_out<N, Arg, In>(args, kw, &out);
        if (!in) return nullptr;
        std::size_t n = size(in.arr());
        std::size_t need;
        if constexpr (fn<decltype(Bound)>::arity == 1)
            need = std::max(n, Bound(r));
        else
            need = Bound(r, n);
        const In* x = data<In>(in.arr());
        return produce<T>(need, out, [&](T* o, std::size_t cap) { return Step(r, x, n, o, cap); });
    };
    return def(N.s, impl, doc);
}
template <name N, auto Step, auto Bound>
PyMethodDef control(const char* doc) {
    return input_driven<N, "ctrl", Step, Bound>(doc);
}
template <name N, auto Step, auto Bound>
PyMethodDef sized_input(const char* doc) {
    return input_driven<N, "rx_bits", Step, Bound>(doc);
}

// Tuple family: two fresh arrays filled together, shrunk together, returned as a 2-tuple.
template <class T1, class T2, class Step>
PyObject* produce_pair(std::size_t need, Step&& step) {
    Ref a = fresh<T1>(need);
    if (!a) return nullptr;
    Ref b = fresh<T2>(need);
    if (!b) return nullptr;
    std::size_t wrote = step(data<T1>(a.arr()), data<T2>(b.arr()), need);
    if (!shrink(a, wrote)) return nullptr;  // releases both
    if (!shrink(b, wrote)) return nullptr;
    return PyTuple_Pack(2, a.get(), b.get());
}

// name(count=1), positional only.
template <name N, auto Step, auto Bound>
PyMethodDef tuple_producer(const char* doc) {
    Impl impl = [](PyObject* self, PyObject* args, PyObject* kw) -> PyObject* {
        using Rec = rec_of<Step>;
        using T1 = elem_of<Step, 2>;
        using T2 = elem_of<Step, 3>;
        auto* r = live<Rec>(self);
        if (!r) return nullptr;
        if (kw && PyDict_GET_SIZE(kw) > 0) {
            PyErr_Format(PyExc_TypeError, "%s() takes no keyword arguments", N.s);
            return nullptr;
        }
        Py_ssize_t count = 1;
        if (!PyArg_ParseTuple(args, fmt<N, "|n">(), &count)) return nullptr;
        std::size_t request = static_cast<std::size_t>(count);
        std::size_t need = std::max(request, Bound(r));
        return produce_pair<T1, T2>(need, [&](T1* a, T2* b, std::size_t cap) { return Step(r, request, a, b, cap); });
    };
    return def(N.s, impl, doc);
}

// name(ctrl), keyword allowed.
template <name N, auto Step, auto Bound>
PyMethodDef tuple_control(const char* doc) {
    Impl impl = [](PyObject* self, PyObject* args, PyObject* kw) -> PyObject* {
        using Rec = rec_of<Step>;
        using In = elem_of<Step, 1>;
        using T1 = elem_of<Step, 3>;
        using T2 = elem_of<Step, 4>;
        auto* r = live<Rec>(self);
        if (!r) return nullptr;
        PyObject* obj;
        if (!parse(args, kw, fmt<N, "O">(), {"ctrl"}, &obj)) return nullptr;
        Ref in = input<In>(obj, "ctrl");
        if (!in) return nullptr;
        std::size_t n = size(in.arr());
        std::size_t need = std::max(n, Bound(r));
        const In* x = data<In>(in.arr());
        return produce_pair<T1, T2>(need, [&](T1* a, T2* b, std::size_t cap) { return Step(r, x, n, a, b, cap); });
    };
    return def(N.s, impl, doc);
}

// Transform family: steps(x, out=None), one output element per input element.
template <name N, auto Step>
PyMethodDef transform(const char* doc) {
    Impl impl = [](PyObject* self, PyObject* args, PyObject* kw) -> PyObject* {
        using Rec = rec_of<Step>;
        using In = elem_of<Step, 1>;
        using Out = elem_of<Step, 2>;
        auto* r = live<Rec>(self);
        if (!r) return nullptr;
        PyObject* out = Py_None;
        Ref in = input_and_out<N, "x", In>(args, kw, &out);
        if (!in) return nullptr;
        std::size_t n = size(in.arr());
        if (out == Py_None) {
            Ref o = fresh<Out>(n);
            if (!o) return nullptr;
            Step(r, data<In>(in.arr()), data<Out>(o.arr()), n);
            return o.release();
        }
        PyArrayObject* o = writable<Out>(out, out_message);
        if (!o) return nullptr;
        if (size(o) != n) {
            PyErr_Format(PyExc_ValueError, "out length %zd != input length %zd", PyArray_SIZE(o),
                         static_cast<Py_ssize_t>(n));
            return nullptr;
        }
        Step(r, data<In>(in.arr()), data<Out>(o), n);
        return Py_NewRef(out);
    };
    return def(N.s, impl, doc);
}

// Fixed family: steps(n=1), positional only, exactly n elements.
template <name N, auto Step>
PyMethodDef fixed(const char* doc) {
    Impl impl = [](PyObject* self, PyObject* args, PyObject* kw) -> PyObject* {
        using Rec = rec_of<Step>;
        using Out = elem_of<Step, 1>;
        auto* r = live<Rec>(self);
        if (!r) return nullptr;
        if (kw && PyDict_GET_SIZE(kw) > 0) {
            PyErr_Format(PyExc_TypeError, "%s() takes no keyword arguments", N.s);
            return nullptr;
        }
        Py_ssize_t n = 1;
        if (!PyArg_ParseTuple(args, fmt<N, "|n">(), &n)) return nullptr;
        Ref o = fresh<Out>(static_cast<npy_intp>(n));
        if (!o) return nullptr;
        Step(r, data<Out>(o.arr()), static_cast<std::size_t>(n));
        return o.release();
    };
    return def(N.s, impl, doc);
}

// A state-only bound as a method: steps_u32_max_out() -> int.
template <name N, auto Bound>
PyMethodDef bound(const char* doc) {
    return noargs<N, Bound>(doc);
}

// A per-call bound as a method: bits_max_out(n) -> int, positional only.
template <name N, auto Bound>
PyMethodDef bound_for(const char* doc) {
    Impl impl = [](PyObject* self, PyObject* args, PyObject* kw) -> PyObject* {
        auto* r = live<rec_of<Bound>>(self);
        if (!r) return nullptr;
        if (kw && PyDict_GET_SIZE(kw) > 0) {
            PyErr_Format(PyExc_TypeError, "%s() takes no keyword arguments", N.s);
            return nullptr;
        }
        Py_ssize_t n;
        if (!PyArg_ParseTuple(args, fmt<N, "n">(), &n)) return nullptr;
        return to_py(Bound(r, static_cast<std::size_t>(n)));
    };
    return def(N.s, impl, doc);
}

// ---------------------------------------------------------------------------------------
// Snapshots: state_bytes(), get_state(), set_state(blob).

template <auto Bytes, auto Get, auto Set>
Methods snapshot() {
    using Rec = rec_of<Set>;
    Impl bytes = [](PyObject* self, PyObject* args, PyObject* kw) -> PyObject* {
        auto* r = live<Rec>(self);
        if (!r || !no_args(args, kw, ":state_bytes")) return nullptr;
        return to_py(Bytes(r));
    };
    Impl get = [](PyObject* self, PyObject* args, PyObject* kw) -> PyObject* {
        auto* r = live<Rec>(self);
        if (!r || !no_args(args, kw, ":get_state")) return nullptr;
        std::size_t n = Bytes(r);
        PyObject* b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
        if (!b) return nullptr;
        Get(r, reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(b)));
        return b;
    };
    Impl set = [](PyObject* self, PyObject* args, PyObject* kw) -> PyObject* {
        auto* r = live<Rec>(self);
        if (!r) return nullptr;
        if (kw && PyDict_GET_SIZE(kw) > 0) {
            PyErr_SetString(PyExc_TypeError, "set_state() takes no keyword arguments");
            return nullptr;
        }
        PyObject* blob;
        if (!PyArg_ParseTuple(args, "O:set_state", &blob)) return nullptr;
        if (!PyBytes_Check(blob)) {
            PyErr_SetString(PyExc_TypeError, "set_state expects bytes");
            return nullptr;
        }
        if (static_cast<std::size_t>(PyBytes_GET_SIZE(blob)) != Bytes(r)) {
            PyErr_SetString(PyExc_ValueError, "state blob size mismatch");
            return nullptr;
        }
        if (Set(r, reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(blob))) < 0) {
            PyErr_SetString(PyExc_ValueError, "set_state rejected the blob");
            return nullptr;
        }
        Py_RETURN_NONE;
    };
    return {
        def("state_bytes", bytes, "state_bytes() -> int\n\nSize in bytes of this object's state snapshot."),
        def("get_state", get,
            "get_state() -> bytes\n\nSnapshot of the running state (a little-endian blob with a 16-byte header)."),
        def("set_state", set,
            "set_state(blob) -> None\n\nRestore a snapshot taken by get_state() from an object of the same kind;\n"
            "the object's parameters stay as they are."),
    };
}

// ---------------------------------------------------------------------------------------
// Properties. A getter converts one core field; a setter parses the value with one format
// code ('d' double, 'f' float, 'k' uint32 taken modulo 2^32) and calls the core setter.

template <auto Get>
PyGetSetDef getter(const char* name, const char* doc) {
    ::getter g = [](PyObject* self, void*) -> PyObject* {
        auto* r = live<rec_of<Get>>(self);
        if (!r) return nullptr;
        return to_py(Get(r));
    };
    return {name, g, nullptr, doc, nullptr};
}

template <class V>
bool parse_value(PyObject* value, V* v) {
    if constexpr (std::is_same_v<V, double>) {
        return PyArg_Parse(value, "d", v) != 0;
    } else if constexpr (std::is_same_v<V, float>) {
        return PyArg_Parse(value, "f", v) != 0;
    } else {
        static_assert(std::is_same_v<V, std::uint32_t>, "setter values are double, float or uint32");
        unsigned long k;
        if (!PyArg_Parse(value, "k", &k)) return false;
        *v = static_cast<std::uint32_t>(k);
        return true;
    }
}

template <auto Get, auto Set>
PyGetSetDef property(const char* name, const char* doc) {
    using V = typename fn<decltype(Set)>::template arg<1>;
    ::setter s = [](PyObject* self, PyObject* value, void*) -> int {
        auto* r = live<rec_of<Set>>(self);
        if (!r) return -1;
        if (!value) {
            PyErr_SetString(PyExc_TypeError, "cannot delete this attribute");
            return -1;
        }
        V v;
        if (!parse_value(value, &v)) return -1;
        Set(r, v);
        return 0;
    };
    PyGetSetDef d = getter<Get>(name, doc);
    d.set = s;
    return d;
}

// ---------------------------------------------------------------------------------------
// Struct sequences and module creation.

// Creates a struct-sequence type once; later calls find it ready.
inline int struct_type(PyTypeObject* t, PyStructSequence_Desc* desc) {
    if (t->tp_name) return 0;
    return PyStructSequence_InitType2(t, desc);
}

// A single-phase module definition (no per-module state). `functions` may be empty; the
// table is kept alive by the caller (a static).
inline PyModuleDef module_def(const char* name, const char* doc, std::vector<PyMethodDef>& functions) {
    functions.push_back({nullptr, nullptr, 0, nullptr});
    return PyModuleDef{PyModuleDef_HEAD_INIT, name, doc, -1, functions.data(), nullptr, nullptr, nullptr, nullptr};
}

// Creates the module and adds the objects in order; on failure releases what was taken.
inline PyObject* module(PyModuleDef* def, std::initializer_list<std::pair<const char*, PyObject*>> objects) {
    PyObject* m = PyModule_Create(def);
    if (!m) return nullptr;
    for (auto& [n, o] : objects) {
        if (!o) {
            Py_DECREF(m);
            return nullptr;
        }
        Py_INCREF(o);
        if (PyModule_AddObject(m, n, o) < 0) {
            Py_DECREF(o);
            Py_DECREF(m);
            return nullptr;
        }
    }
    return m;
}

}  // namespace ox
