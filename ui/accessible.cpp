#include "ui/accessible.h"

#include <oleacc.h>

#include "base/text.h"
#include "base/winapi.h"

namespace korva {

namespace {

// The import libraries give these only as symbols to link; they are spelled
// out here so that nothing but the system directory's libraries is needed.
constexpr GUID iidIUnknown = {0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr GUID iidIDispatch = {0x00020400, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr GUID iidIAccessible = {0x618736e0, 0x3c3d, 0x11cf, {0x81, 0x0c, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
constexpr GUID clsidAccPropServices = {0xb5f8350b, 0x0548, 0x48b1, {0xa6, 0xee, 0x88, 0xbd, 0x00, 0xb4, 0xa5, 0xe7}};
constexpr GUID iidIAccPropServices = {0x6e26e776, 0x04f0, 0x495d, {0x80, 0xe4, 0x33, 0x30, 0x35, 0x2e, 0x31, 0x69}};
// UI Automation's LiveSetting property, and its value Polite.
constexpr GUID liveSettingProperty = {0xc12bcd8e, 0x2a8e, 0x4950, {0x8a, 0xe7, 0x36, 0x25, 0x11, 0x1d, 0x58, 0xeb}};
constexpr LONG politeLiveSetting = 1;

BSTR bstr(const std::wstring& text) {
    return WINAPI_PROC("oleaut32.dll", SysAllocString)(text.c_str()).value_or(nullptr);
}

bool isSelf(const VARIANT& child) { return child.vt == VT_I4 && child.lVal == CHILDID_SELF; }

// The track's client object, as the system makes it for the control (its
// place, parent, neighbours and state), with the role, name and value of a
// progress bar. Lives on the UI thread; other processes reach it through the
// apartment's marshalling.
class ProgressObject final : public IAccessible {
public:
    ProgressObject(IAccessible* standard, int (*shownPercent)()) : standard_(standard), shownPercent_(shownPercent) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
        if (out == nullptr) return E_POINTER;
        if (IsEqualGUID(riid, iidIUnknown) || IsEqualGUID(riid, iidIDispatch) || IsEqualGUID(riid, iidIAccessible)) {
            *out = static_cast<IAccessible*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    ULONG STDMETHODCALLTYPE Release() override {
        LONG left = InterlockedDecrement(&refs_);
        if (left == 0) {
            standard_->Release();
            delete this;
        }
        return static_cast<ULONG>(left);
    }

    // No type information: clients call IAccessible directly.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (count == nullptr) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

    HRESULT STDMETHODCALLTYPE get_accParent(IDispatch** parent) override { return standard_->get_accParent(parent); }
    HRESULT STDMETHODCALLTYPE get_accChildCount(LONG* count) override {
        if (count == nullptr) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_accChild(VARIANT, IDispatch** child) override {
        if (child == nullptr) return E_POINTER;
        *child = nullptr;
        return E_INVALIDARG;
    }
    HRESULT STDMETHODCALLTYPE get_accName(VARIANT child, BSTR* name) override {
        if (name == nullptr) return E_POINTER;
        *name = nullptr;
        if (!isSelf(child)) return E_INVALIDARG;
        *name = bstr(toWide(progressName));
        return *name != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE get_accValue(VARIANT child, BSTR* value) override {
        if (value == nullptr) return E_POINTER;
        *value = nullptr;
        if (!isSelf(child)) return E_INVALIDARG;
        *value = bstr(progressValueText(shownPercent_()));
        return *value != nullptr ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE get_accDescription(VARIANT child, BSTR* text) override { return none(child, text); }
    HRESULT STDMETHODCALLTYPE get_accRole(VARIANT child, VARIANT* role) override {
        if (role == nullptr) return E_POINTER;
        role->vt = VT_EMPTY;
        if (!isSelf(child)) return E_INVALIDARG;
        role->vt = VT_I4;
        role->lVal = ROLE_SYSTEM_PROGRESSBAR;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE get_accState(VARIANT child, VARIANT* state) override {
        if (state == nullptr) return E_POINTER;
        HRESULT result = standard_->get_accState(child, state);
        if (SUCCEEDED(result) && state->vt == VT_I4) state->lVal |= STATE_SYSTEM_READONLY;
        return result;
    }
    HRESULT STDMETHODCALLTYPE get_accHelp(VARIANT child, BSTR* text) override { return none(child, text); }
    HRESULT STDMETHODCALLTYPE get_accHelpTopic(BSTR* file, VARIANT, LONG* topic) override {
        if (file == nullptr || topic == nullptr) return E_POINTER;
        *file = nullptr;
        *topic = 0;
        return S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE get_accKeyboardShortcut(VARIANT child, BSTR* text) override { return none(child, text); }
    HRESULT STDMETHODCALLTYPE get_accFocus(VARIANT* focus) override { return standard_->get_accFocus(focus); }
    HRESULT STDMETHODCALLTYPE get_accSelection(VARIANT* selection) override {
        if (selection == nullptr) return E_POINTER;
        selection->vt = VT_EMPTY;
        return S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE get_accDefaultAction(VARIANT child, BSTR* text) override { return none(child, text); }
    HRESULT STDMETHODCALLTYPE accSelect(LONG, VARIANT) override { return DISP_E_MEMBERNOTFOUND; }
    HRESULT STDMETHODCALLTYPE accLocation(LONG* x, LONG* y, LONG* width, LONG* height, VARIANT child) override {
        return standard_->accLocation(x, y, width, height, child);
    }
    HRESULT STDMETHODCALLTYPE accNavigate(LONG direction, VARIANT start, VARIANT* end) override {
        return standard_->accNavigate(direction, start, end);
    }
    HRESULT STDMETHODCALLTYPE accHitTest(LONG x, LONG y, VARIANT* child) override {
        return standard_->accHitTest(x, y, child);
    }
    HRESULT STDMETHODCALLTYPE accDoDefaultAction(VARIANT) override { return DISP_E_MEMBERNOTFOUND; }
    HRESULT STDMETHODCALLTYPE put_accName(VARIANT, BSTR) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE put_accValue(VARIANT, BSTR) override { return E_NOTIMPL; }

private:
    ~ProgressObject() = default;

    // A text the bar does not have.
    static HRESULT none(const VARIANT& child, BSTR* text) {
        if (text == nullptr) return E_POINTER;
        *text = nullptr;
        return isSelf(child) ? S_FALSE : E_INVALIDARG;
    }

    LONG refs_ = 1;
    IAccessible* standard_;
    int (*shownPercent_)();
};

}  // namespace

std::wstring progressValueText(int percent) { return std::to_wstring(percent) + L"%"; }

void startAccessibility() {
    // S_FALSE when this thread had it already; a thread of another apartment
    // keeps its own.
    ignoreFailure(WINAPI_PROC("ole32.dll", CoInitializeEx)(nullptr, COINIT_APARTMENTTHREADED));
}

LRESULT answerProgressObject(HWND track, WPARAM wParam, LPARAM lParam, int (*shownPercent)()) {
    if (static_cast<LONG>(static_cast<DWORD>(lParam)) != OBJID_CLIENT) {
        return 0;
    }
    IAccessible* standard = nullptr;
    HRESULT made = WINAPI_PROC("oleacc.dll", CreateStdAccessibleObject)(track, OBJID_CLIENT, iidIAccessible,
                                                                         reinterpret_cast<void**>(&standard))
                       .value_or(E_FAIL);
    if (FAILED(made) || standard == nullptr) {
        return 0;
    }
    auto* object = new ProgressObject(standard, shownPercent);
    // The answer holds its own reference, which the asking side takes over.
    LRESULT answer = WINAPI_PROC("oleacc.dll", LresultFromObject)(iidIAccessible, wParam, object).value_or(0);
    object->Release();
    return answer > 0 ? answer : 0;
}

void markPoliteLiveRegion(HWND status) {
    IAccPropServices* services = nullptr;
    HRESULT made = WINAPI_PROC("ole32.dll", CoCreateInstance)(clsidAccPropServices, nullptr, CLSCTX_INPROC_SERVER,
                                                               iidIAccPropServices,
                                                               reinterpret_cast<void**>(&services))
                       .value_or(E_FAIL);
    if (FAILED(made) || services == nullptr) {
        return;  // a system without it reads the status on its events alone
    }
    VARIANT polite;
    polite.vt = VT_I4;
    polite.lVal = politeLiveSetting;
    // Kept with the window; a system that cannot keep it says so, and the
    // status is then read on its events alone.
    services->SetHwndProp(status, static_cast<DWORD>(OBJID_CLIENT), CHILDID_SELF, liveSettingProperty, polite);
    services->Release();
}

void raiseWinEvent(DWORD event, HWND control) {
    if (control == nullptr) {
        return;
    }
    ignoreFailure(WINAPI_PROC("user32.dll", NotifyWinEvent)(event, control, OBJID_CLIENT, CHILDID_SELF));
}

}  // namespace korva
