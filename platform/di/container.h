#pragma once

// A lazy, type-keyed component container. Each long-lived component is
// registered as a constructor keyed by the type it returns; the container
// builds a component the first time it is asked for, after the components it
// needs, keeps it and hands the same instance to every later request.
//
//   di::Container c;
//   di::MustProvide(c.Provide(NewRouter, "http_api::Router"));
//   di::MustProvide(c.Provide([](std::shared_ptr<http_api::Router> r) {
//     return std::make_shared<http_api::Server>(std::move(r));
//   }, "http_api::Server"));
//   platform::Result<std::shared_ptr<http_api::Server>> s = di::GetFromDI<http_api::Server>(c);
//
// Constructors. A constructor is any callable (function, lambda, functor)
// returning std::shared_ptr<T> or platform::Result<std::shared_ptr<T>>; T is
// the key, one constructor per T. Each parameter is one of:
//   - std::shared_ptr<C> (by value or const&): the component C;
//   - C& or const C&: the component C itself; the reference stays valid for
//     the container's life, since a component's inputs are built before it
//     and destroyed after it;
//   - const platform::Context& (or Context): the context of the request that
//     causes the build, so a constructor that dials can be cancelled;
//   - a parameter record: a struct whose fields are all std::shared_ptr
//     components, taken by value or const&. C++ cannot list a struct's fields,
//     so the record declares them once, in declared order, with a static
//     Fields() returning a tuple of member pointers:
//
//       struct Deps {
//         std::shared_ptr<HealthCheckHandler> health;
//         std::shared_ptr<MetricsHandler> metrics;
//         static constexpr auto Fields() { return std::tuple{&Deps::health, &Deps::metrics}; }
//       };
//
// Order of construction. Nothing is built at registration. A request builds
// the component's inputs first, in parameter order (a record's fields in the
// order Fields() lists them), each input with its own inputs first, then runs
// the component's constructor. A constructor that succeeded never runs again.
// A failure (an error or a null pointer returned) is not cached: the next
// request runs that constructor again; inputs already built stay built.
//
// Errors. Registration refuses a second constructor for a type and a
// constructor whose inputs lead back to its own type through the constructors
// registered so far (IsDuplicate, IsCycle). A request fails when a needed type
// has no constructor (IsNoConstructor) or a constructor fails; the error names
// the chain of components being built, outermost first, and wraps the cause:
//   "di: building http_api::Server <- http_api::Router <- rabbitmq::Connection: <cause>"
// so Is()/As() on the request's error still find the constructor's own error.
//
// Destruction. Destroying the container releases the components in reverse
// order of construction (a component before the inputs it was built from).
// A component a caller still holds lives until the caller drops it.
//
// Safe for concurrent use: one request or registration at a time holds the
// container (a request waits for another's build, or for its context to end;
// a registration waits for as long as the build takes). A nested build runs
// under the hold of the request that started it, so a constructor must not
// call back into the container that builds it (that would wait for itself).
// A component type is never const; a refused registration registers nothing.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "platform/context/context.h"
#include "platform/errors/error.h"

namespace platform::di {

namespace internal {

struct State;
class Builder;

// The component of type `type` for the build under way: already built, or
// built now with its inputs. Fails as the request should.
Result<std::shared_ptr<void>> Resolve(Builder& builder, const std::type_info& type);
// The context of the request under way.
const Context& ContextOf(const Builder& builder);

// Takes a pointer: g++ 12's move_only_function cannot take a reference to
// an incomplete type.
using BuildFn = std::move_only_function<Result<std::shared_ptr<void>>(Builder*)>;

// A constructor with its signature erased.
struct Spec {
  const std::type_info* type = nullptr;
  std::string name;                           // display name; empty: the C++ type name
  std::vector<const std::type_info*> inputs;  // component types, in build order
  BuildFn build;
};

template <class... P>
struct TypeList {};

// The parameters and result of a callable.
template <class F>
struct Signature : Signature<decltype(&F::operator())> {};
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Out = R;
  using Params = TypeList<A...>;
};
template <class R, class... A>
struct Signature<R (*)(A...) noexcept> : Signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...)> : Signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> : Signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) noexcept> : Signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const noexcept> : Signature<R (*)(A...)> {};

// What a constructor returns: shared_ptr<T> or Result<shared_ptr<T>>.
template <class R>
struct Product {
  static_assert(sizeof(R) == 0,
                "a constructor returns std::shared_ptr<T> or platform::Result<std::shared_ptr<T>>");
};
template <class T>
struct Product<std::shared_ptr<T>> {
  using Type = T;
  static constexpr bool kFallible = false;
};
template <class T>
struct Product<Result<std::shared_ptr<T>>> {
  using Type = T;
  static constexpr bool kFallible = true;
};

template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

template <class R>
concept Record = requires {
  R::Fields();
};

// The component type C of a record field `std::shared_ptr<C> R::*`.
template <class M>
struct FieldOf;
template <class R, class C>
struct FieldOf<std::shared_ptr<C> R::*> {
  using Component = std::remove_const_t<C>;
};

// Resolves component C into slot.
template <class C>
Error LoadInto(Builder& b, std::shared_ptr<C>& slot) {
  auto r = Resolve(b, typeid(C));
  if (!r) return std::move(r).error();
  slot = std::static_pointer_cast<C>(std::move(*r));
  return {};
}

// How one parameter of a constructor is filled: Load resolves it (in order,
// during the build), Get hands it to the constructor, Inputs lists its
// component types for the registration checks.
template <class C>
struct ComponentArg {
  std::shared_ptr<C> value;
  Error Load(Builder& b) { return LoadInto(b, value); }
  static void Inputs(std::vector<const std::type_info*>& out) { out.push_back(&typeid(C)); }
};

// C& or const C&.
template <class P, class D = std::remove_cvref_t<P>>
struct Arg : ComponentArg<std::remove_const_t<D>> {
  static_assert(std::is_lvalue_reference_v<P>,
                "a constructor parameter is std::shared_ptr<T>, T&, const T&, a record with "
                "Fields(), or const platform::Context&");
  std::remove_const_t<D>& Get() { return *this->value; }
};

// std::shared_ptr<C>, by value or reference.
template <class P, class D>
requires IsSharedPtr<D>::value struct Arg<P, D>
    : ComponentArg<std::remove_const_t<typename D::element_type>> {
  D Get() { return this->value; }
};

// A parameter record: its fields in the order Fields() lists them.
template <class P, class D>
requires(!IsSharedPtr<D>::value && Record<D>) struct Arg<P, D> {
  D value{};
  Error Load(Builder& b) {
    Error err;
    std::apply(
        [&](auto... field) {
          // Fields in declared order; the first failure stops the rest.
          ((err = LoadInto(b, value.*field), !err) && ...);
        },
        D::Fields());
    return err;
  }
  D& Get() { return value; }
  static void Inputs(std::vector<const std::type_info*>& out) {
    std::apply(
        [&](auto... field) {
          (out.push_back(&typeid(typename FieldOf<decltype(field)>::Component)), ...);
        },
        D::Fields());
  }
};

template <class P>
struct Arg<P, Context> {
  const Context* value = nullptr;
  Error Load(Builder& b) {
    value = &ContextOf(b);
    return {};
  }
  const Context& Get() { return *value; }
  static void Inputs(std::vector<const std::type_info*>&) {}
};

template <class... P>
void CollectInputs(TypeList<P...>, std::vector<const std::type_info*>& out) {
  (Arg<P>::Inputs(out), ...);
}

// Resolves the parameters in order, then calls the constructor.
template <class F, class... P>
Result<std::shared_ptr<void>> Invoke(F& f, Builder& b, TypeList<P...>) {
  using Made = Product<std::invoke_result_t<F&, P...>>;
  std::tuple<Arg<P>...> args;
  Error err;
  std::apply([&](auto&... a) { static_cast<void>(((err = a.Load(b), !err) && ...)); }, args);
  if (err) return Fail(std::move(err));
  auto out = std::apply([&](auto&... a) { return std::invoke(f, a.Get()...); }, args);
  // A constructor may hand out its product as const (shared read-only by
  // design); the component is keyed and stored without the qualifier.
  std::shared_ptr<typename Made::Type> made;
  if constexpr (Made::kFallible) {
    if (!out) return Fail(std::move(out).error());
    made = std::move(*out);
  } else {
    made = std::move(out);
  }
  if (made == nullptr) return Fail(Error::New("the constructor returned no component"));
  return std::shared_ptr<void>(std::const_pointer_cast<std::remove_const_t<typename Made::Type>>(std::move(made)));
}

}  // namespace internal

class Container final {
 public:
  // An empty container.
  Container();
  // Releases the components in reverse order of construction.
  ~Container();
  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  // Registers constructor as the one way to build the type it returns,
  // shown in errors as name (default: the demangled C++ type name). Builds
  // nothing. Fails, registering nothing, when that type already has a
  // constructor (IsDuplicate) or when the constructor's inputs need its own
  // type through the constructors registered so far (IsCycle).
  template <class F>
  [[nodiscard]] Error Provide(F constructor, std::string name = {});

  // The one component of type T, built with everything it needs at the first
  // request; ctx is passed to constructors that take a Context and bounds the
  // wait while another request builds. Fails with IsNoConstructor when T or
  // an input has no constructor, with a constructor's error wrapped in the
  // chain of components being built, or with ctx's error when ctx ends while
  // waiting.
  template <class T>
  [[nodiscard]] Result<std::shared_ptr<T>> Get(const Context& ctx = Background());

  // The names of the components built so far, in order of construction.
  std::vector<std::string> Built();

 private:
  Error provide(internal::Spec spec);
  Result<std::shared_ptr<void>> get(const Context& ctx, const std::type_info& type);

  std::unique_ptr<internal::State> state_;
};

template <class F>
Error Container::Provide(F constructor, std::string name) {
  using Sig = internal::Signature<std::decay_t<F>>;
  using T = std::remove_const_t<typename internal::Product<typename Sig::Out>::Type>;
  internal::Spec spec;
  spec.type = &typeid(T);
  spec.name = std::move(name);
  internal::CollectInputs(typename Sig::Params{}, spec.inputs);
  spec.build = [f = std::move(constructor)](internal::Builder* b) mutable {
    return internal::Invoke(f, *b, typename Sig::Params{});
  };
  return provide(std::move(spec));
}

template <class T>
Result<std::shared_ptr<T>> Container::Get(const Context& ctx) {
  auto r = get(ctx, typeid(T));
  if (!r) return Fail(std::move(r).error());
  return std::static_pointer_cast<T>(std::move(*r));
}

// The component of type T from container (Container::Get); the container's
// error is passed on unchanged.
template <class T>
[[nodiscard]] Result<std::shared_ptr<T>> GetFromDI(Container& container,
                                                   const Context& ctx = Background()) {
  return container.template Get<T>(ctx);
}

// Kinds of the container's own errors, anywhere in an error's chain.
bool IsNoConstructor(const Error& err);  // a needed type has no constructor
bool IsDuplicate(const Error& err);      // refused: the type already has a constructor
bool IsCycle(const Error& err);          // refused: the constructor would close a cycle

// For the assembly: a registration the container refuses is a programming
// error. Does nothing for the empty error; otherwise writes
// "YYYY/MM/DD HH:MM:SS <error text>" (local time) to standard error and ends
// the process with exit status 1.
void MustProvide(const Error& refusal);

}  // namespace platform::di
