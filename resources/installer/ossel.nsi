; The installer of in_ossel.dll: finds the player's folder (the install path that
; Winamp-compatible players record in HKCU\Software\Winamp, else the usual Program Files
; folder), lets the user choose another, and puts the DLL and an uninstaller into its
; Plugins folder, with an entry in the list of installed programs. It never touches the
; player's INI file, where the plug-in keeps its settings, so an upgrade keeps them and
; an uninstall leaves them. While a running player has the DLL loaded it refuses and
; changes nothing.
;
; Built by cmake/package.cmake: makensis -INPUTCHARSET UTF8 -DVERSION=0.1
;   -DVERSION_QUAD=0.1.0.0 -DPUBLISHER=... -DCOPYRIGHT=... -DPLUGIN_DLL=in_ossel.dll
;   -DLICENCES=licences.txt -DOUTFILE=setup.exe ossel.nsi
; Exit status (also of a silent run, /S): 0 installed, 1 cancelled by the user,
; 2 refused or failed (nothing changed).

Unicode true
ManifestDPIAware true
SetCompressor /SOLID lzma

!include MUI2.nsh
!include LogicLib.nsh

!ifndef VERSION | VERSION_QUAD | PUBLISHER | COPYRIGHT | PLUGIN_DLL | LICENCES | OUTFILE
  !error "define VERSION, VERSION_QUAD, PUBLISHER, COPYRIGHT, PLUGIN_DLL, LICENCES and OUTFILE"
!endif

!define PRODUCT "Ossel"
!define PLUGIN "in_ossel.dll"
!define UNINSTALLER "ossel-uninstall.exe"
; Where Winamp-compatible players record their install folder (the key's default value).
!define PLAYER_KEY "Software\Winamp"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Ossel"
; Windows errors of opening the DLL for exclusive write that mean another program has it.
!define ERROR_SHARING_VIOLATION 32
!define ERROR_LOCK_VIOLATION 33

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES\Winamp"
InstallDirRegKey HKCU "${PLAYER_KEY}" ""
; The player usually lives in Program Files.
RequestExecutionLevel admin
BrandingText "${PRODUCT} ${VERSION}"
; A file that cannot be written fails the installation instead of being skipped.
AllowSkipFiles off

VIProductVersion ${VERSION_QUAD}
VIFileVersion ${VERSION_QUAD}

Var PluginFolder
Var CreatedPluginsDir
Var CreatedPlayerDir

!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_NOAUTOCLOSE
!define MUI_UNFINISHPAGE_NOAUTOCLOSE
; The licences of what the DLL contains, to read (nothing to agree to).
!define MUI_PAGE_HEADER_TEXT "$(LicencesHeader)"
!define MUI_PAGE_HEADER_SUBTEXT "$(LicencesSubheader)"
!define MUI_LICENSEPAGE_TEXT_TOP "$(LicencesTop)"
!define MUI_LICENSEPAGE_TEXT_BOTTOM "$(LicencesBottom)"
!define MUI_LICENSEPAGE_BUTTON "$(^NextBtn)"
!insertmacro MUI_PAGE_LICENSE "${LICENCES}"
!define MUI_DIRECTORYPAGE_TEXT_TOP "$(DirectoryText)"
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE DirectoryLeave
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!define MUI_FINISHPAGE_TEXT "$(FinishText)"
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES

; English first: the language of systems whose language is neither.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Japanese"

VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "${PRODUCT} ${VERSION} setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "${COPYRIGHT}"

LangString LicencesHeader ${LANG_ENGLISH} "Licences"
LangString LicencesHeader ${LANG_JAPANESE} "ライセンス"
LangString LicencesSubheader ${LANG_ENGLISH} "${PLUGIN} contains free software."
LangString LicencesSubheader ${LANG_JAPANESE} "${PLUGIN} にはフリーソフトウェアが含まれています。"
LangString LicencesTop ${LANG_ENGLISH} "The licences of the libraries in ${PLUGIN}:"
LangString LicencesTop ${LANG_JAPANESE} "${PLUGIN} に含まれるライブラリのライセンス:"
LangString LicencesBottom ${LANG_ENGLISH} "The release archive holds these texts too, our \
  patch to id3lib, and our object code to relink ${PLUGIN}. Click Next to continue."
LangString LicencesBottom ${LANG_JAPANESE} "リリースのアーカイブにも、これらの文書と id3lib への\
  修正パッチ、${PLUGIN} を再リンクするためのオブジェクトコードが入っています。「次へ」を\
  クリックして続けてください。"
LangString DirectoryText ${LANG_ENGLISH} "Setup puts ${PLUGIN} into the Plugins folder of \
  the player's folder. This is the folder your player recorded; choose another if your \
  player lives elsewhere (the folder that holds its program)."
LangString DirectoryText ${LANG_JAPANESE} "セットアップは ${PLUGIN} をプレーヤーのフォルダーの \
  Plugins フォルダーに入れます。プレーヤーが記録したフォルダーを表示しています。プレーヤーが\
  別の場所にある場合は、そのプログラムのあるフォルダーを選んでください。"
LangString FinishText ${LANG_ENGLISH} "${PLUGIN} is in $PluginFolder. Restart the player to \
  use it; its settings are in the player's configuration dialog for input plug-ins."
LangString FinishText ${LANG_JAPANESE} "${PLUGIN} を $PluginFolder に入れました。プレーヤーを\
  再起動すると使えます。設定はプレーヤーの入力プラグインの設定画面から変更できます。"
LangString InUse ${LANG_ENGLISH} "${PLUGIN} in $PluginFolder is in use: a running player (or \
  another program) has it loaded.$\r$\n$\r$\nClose the player and run setup again. \
  Nothing was changed."
LangString InUse ${LANG_JAPANESE} "$PluginFolder の ${PLUGIN} は使用中です (実行中のプレーヤー\
  などが読み込んでいます)。$\r$\n$\r$\nプレーヤーを終了してから、もう一度セットアップを実行\
  してください。何も変更していません。"
LangString CannotWrite ${LANG_ENGLISH} "Setup cannot write ${PLUGIN} into $PluginFolder \
  (Windows error $R9).$\r$\n$\r$\nChoose another folder, or run setup as an \
  administrator. Nothing was changed."
LangString CannotWrite ${LANG_JAPANESE} "$PluginFolder に ${PLUGIN} を書き込めません \
  (Windows のエラー $R9)。$\r$\n$\r$\n別のフォルダーを選ぶか、管理者としてセットアップを\
  実行してください。何も変更していません。"
LangString UnInUse ${LANG_ENGLISH} "${PLUGIN} in $INSTDIR is in use: a running player (or \
  another program) has it loaded.$\r$\n$\r$\nClose the player and run the uninstaller \
  again. Nothing was removed."
LangString UnInUse ${LANG_JAPANESE} "$INSTDIR の ${PLUGIN} は使用中です (実行中のプレーヤー\
  などが読み込んでいます)。$\r$\n$\r$\nプレーヤーを終了してから、もう一度アンインストールを\
  実行してください。何も削除していません。"

; Opens the file at the path on the stack for exclusive write and closes it again; leaves
; 0 on the stack when that worked or there is no such file, else the Windows error (32:
; another program, such as a running player, has it loaded). Changes nothing.
!macro DEFINE_PROBE prefix
Function ${prefix}ProbeExclusiveWrite
  Exch $R0
  Push $R1
  Push $R2
  StrCpy $R2 0
  ${If} ${FileExists} $R0
    ; GENERIC_WRITE, no sharing, OPEN_EXISTING
    System::Call 'kernel32::CreateFileW(w R0, i 0x40000000, i 0, p 0, i 3, i 0x80, p 0) p .R1 ? e'
    Pop $R2
    ${If} $R1 P<> -1
      System::Call 'kernel32::CloseHandle(p R1)'
      StrCpy $R2 0
    ${EndIf}
  ${EndIf}
  StrCpy $R0 $R2
  Pop $R2
  Pop $R1
  Exch $R0
FunctionEnd
!macroend
!insertmacro DEFINE_PROBE ""
!insertmacro DEFINE_PROBE "un."

; A program that quotes every argument with a space passes "/D=C:\My Player" in quotes,
; which is not the /D= the installer itself reads (that one ends the command line, bare):
; the folder is taken from it here instead of installing elsewhere.
Function .onInit
  StrLen $R1 $CMDLINE
  StrCpy $R2 0
  ${DoWhile} $R2 < $R1
    StrCpy $R3 $CMDLINE 4 $R2
    ${If} $R3 S== '"/D='
      IntOp $R2 $R2 + 4
      StrCpy $R4 $CMDLINE "" $R2
      StrCpy $R5 0
      ${Do}
        StrCpy $R6 $R4 1 $R5
        ${IfThen} $R6 == '"' ${|} ${ExitDo} ${|}
        ${IfThen} $R6 == "" ${|} ${ExitDo} ${|}
        IntOp $R5 $R5 + 1
      ${Loop}
      StrCpy $INSTDIR $R4 $R5
      ${ExitDo}
    ${EndIf}
    IntOp $R2 $R2 + 1
  ${Loop}
FunctionEnd

; Sets $R9 to 0 when the installed DLL may be replaced; else tells the user why not and
; sets $R9 to the Windows error.
Function CheckReplaceable
  StrCpy $PluginFolder "$INSTDIR\Plugins"
  Push "$PluginFolder\${PLUGIN}"
  Call ProbeExclusiveWrite
  Pop $R9
  ${If} $R9 == ${ERROR_SHARING_VIOLATION}
  ${OrIf} $R9 == ${ERROR_LOCK_VIOLATION}
    MessageBox MB_OK|MB_ICONSTOP "$(InUse)" /SD IDOK
  ${ElseIf} $R9 != 0
    MessageBox MB_OK|MB_ICONSTOP "$(CannotWrite)" /SD IDOK
  ${EndIf}
FunctionEnd

Function DirectoryLeave
  Call CheckReplaceable
  ${If} $R9 != 0
    Abort
  ${EndIf}
FunctionEnd

; Undoes what the section did before it failed, tells the user, and ends with status 2.
!macro FAIL_UNCHANGED message
  Delete "$PluginFolder\${PLUGIN}.new"
  ${If} $CreatedPluginsDir == 1
    RMDir "$PluginFolder"
  ${EndIf}
  ${If} $CreatedPlayerDir == 1
    RMDir "$INSTDIR"
  ${EndIf}
  MessageBox MB_OK|MB_ICONSTOP "${message}" /SD IDOK
  SetErrorLevel 2
  Abort
!macroend

Section "${PLUGIN}" SecPlugin
  SectionIn RO
  ; Checked again here: a silent installation shows no directory page, and the player
  ; may have been started since.
  Call CheckReplaceable
  ${If} $R9 != 0
    SetErrorLevel 2
    Abort
  ${EndIf}

  StrCpy $CreatedPluginsDir 0
  StrCpy $CreatedPlayerDir 0
  ${IfNot} ${FileExists} "$INSTDIR\*.*"
    StrCpy $CreatedPlayerDir 1
  ${EndIf}
  ${IfNot} ${FileExists} "$PluginFolder\*.*"
    ClearErrors
    CreateDirectory "$PluginFolder"
    ${If} ${Errors}
      StrCpy $R9 "-"
      !insertmacro FAIL_UNCHANGED "$(CannotWrite)"
    ${EndIf}
    StrCpy $CreatedPluginsDir 1
  ${EndIf}

  ; The new DLL goes in beside the old one first, so a failed write leaves the old one.
  SetOutPath "$PluginFolder"
  Delete "$PluginFolder\${PLUGIN}.new"
  SetOverwrite try
  ClearErrors
  File "/oname=${PLUGIN}.new" "${PLUGIN_DLL}"
  ${If} ${Errors}
  ${OrIfNot} ${FileExists} "$PluginFolder\${PLUGIN}.new"
    StrCpy $R9 "-"
    !insertmacro FAIL_UNCHANGED "$(CannotWrite)"
  ${EndIf}
  SetOverwrite on
  ClearErrors
  Delete "$PluginFolder\${PLUGIN}"
  ${If} ${Errors}
  ${OrIf} ${FileExists} "$PluginFolder\${PLUGIN}"
    StrCpy $R9 "-"
    !insertmacro FAIL_UNCHANGED "$(InUse)"
  ${EndIf}
  Rename "$PluginFolder\${PLUGIN}.new" "$PluginFolder\${PLUGIN}"

  WriteUninstaller "$PluginFolder\${UNINSTALLER}"

  ; Whether the uninstaller removes the Plugins folder and the player's folder (each
  ; when empty): only when this installation made them. An upgrade in the same folder
  ; keeps what the first installation knew.
  ReadRegStr $R0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $R0 != $INSTDIR
  ${OrIf} $CreatedPluginsDir == 1
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "OsselCreatedPluginsFolder" $CreatedPluginsDir
    WriteRegDWORD HKCU "${UNINSTALL_KEY}" "OsselCreatedPlayerFolder" $CreatedPlayerDir
  ${EndIf}
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT} AAC input plug-in"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$PluginFolder\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$PluginFolder\${UNINSTALLER}" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  SectionGetSize ${SecPlugin} $R0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $R0
SectionEnd

; The uninstaller runs from the Plugins folder ($INSTDIR): it removes the DLL, itself,
; the Plugins folder and the player's folder when the installer made them and they are
; empty, and the entry when it is this folder's; the settings in the player's INI file
; stay.
Function un.onInit
  Push "$INSTDIR\${PLUGIN}"
  Call un.ProbeExclusiveWrite
  Pop $R9
  ${If} $R9 != 0
    MessageBox MB_OK|MB_ICONSTOP "$(UnInUse)" /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
FunctionEnd

Section "Uninstall"
  ClearErrors
  Delete "$INSTDIR\${PLUGIN}"
  ${If} ${Errors}
  ${OrIf} ${FileExists} "$INSTDIR\${PLUGIN}"
    MessageBox MB_OK|MB_ICONSTOP "$(UnInUse)" /SD IDOK
    SetErrorLevel 2
    Abort
  ${EndIf}
  Delete "$INSTDIR\${UNINSTALLER}"
  ; This folder's player folder is the entry's when the entry is this installation's.
  GetFullPathName $R1 "$INSTDIR\.."
  ReadRegStr $R0 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $R0 != ""
    GetFullPathName $R0 "$R0"
  ${EndIf}
  ${If} $R0 == $R1
    ReadRegDWORD $R2 HKCU "${UNINSTALL_KEY}" "OsselCreatedPluginsFolder"
    ${If} $R2 == 1
      RMDir "$INSTDIR"
      ReadRegDWORD $R2 HKCU "${UNINSTALL_KEY}" "OsselCreatedPlayerFolder"
      ${If} $R2 == 1
        RMDir "$R1"
      ${EndIf}
    ${EndIf}
    DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ${EndIf}
SectionEnd
