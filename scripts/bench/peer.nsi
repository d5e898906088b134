; The peer installer of the benchmark: the same release files, installed per
; user into %LOCALAPPDATA%\Programs\KorvaLendo as a typical NSIS setup does it
; (files, its own uninstaller, two shortcuts, the uninstall entry, the start
; of the application). Built by scripts/bench.sh:
;   makensis -DRELEASE_DIR=<folder of the release files> -DOUT_FILE=<setup.exe> peer.nsi
Unicode true
Target amd64-unicode
SetCompressor zlib
RequestExecutionLevel user
SilentInstall normal
Name "KorvaLendo"
OutFile "${OUT_FILE}"
ShowInstDetails nevershow

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\KorvaLendo"

Function .onInit
  ReadEnvStr $0 LOCALAPPDATA
  StrCpy $INSTDIR "$0\Programs\KorvaLendo"
FunctionEnd

Section "KorvaLendo"
  SetOutPath "$INSTDIR"
  File /r "${RELEASE_DIR}\*.*"
  WriteUninstaller "$INSTDIR\KorvaLendo.Uninstall.exe"
  ; The working directory of a shortcut is the current output path.
  CreateShortcut "$DESKTOP\KorvaLendo.lnk" "$INSTDIR\KorvaLendo.exe" "" "" 0 SW_SHOWNORMAL "" \
    "KorvaLendo - privé financiën lokaal op je pc"
  CreateShortcut "$SMPROGRAMS\KorvaLendo.lnk" "$INSTDIR\KorvaLendo.exe" "" "" 0 SW_SHOWNORMAL "" "KorvaLendo"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "KorvaLendo"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Dovremark"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "0.19.2"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\KorvaLendo.Uninstall.exe"'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  Exec '"$INSTDIR\KorvaLendo.exe"'
SectionEnd

Section "Uninstall"
  Delete "$DESKTOP\KorvaLendo.lnk"
  Delete "$SMPROGRAMS\KorvaLendo.lnk"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  RMDir /r "$INSTDIR"
SectionEnd
