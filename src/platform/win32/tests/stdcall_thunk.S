/*
 * uint64_t QenCallCounted(const void* function, uint32_t count, const uint32_t* args)
 *
 * Pushes count 32-bit arguments (args[0] ends up first, as a C caller puts
 * it), calls the function, and returns EAX in the low half and, in the high
 * half, the number of argument bytes the callee removed from the stack (4 per
 * slot for stdcall, 0 for cdecl). The stack is put back as it was whatever
 * the callee did. cdecl, GNU as, i386.
 */
        .text
        .globl  _QenCallCounted
        .def    _QenCallCounted; .scl 2; .type 32; .endef
_QenCallCounted:
        pushl   %ebp
        movl    %esp, %ebp
        pushl   %ebx
        pushl   %esi
        pushl   %edi
        movl    12(%ebp), %ecx          /* count */
        movl    16(%ebp), %esi          /* args */
        movl    %esp, %edi              /* the stack before the arguments */
1:      testl   %ecx, %ecx
        jz      2f
        decl    %ecx
        pushl   (%esi,%ecx,4)           /* right to left */
        jmp     1b
2:      movl    %esp, %ebx              /* the stack at the call */
        call    *8(%ebp)
        movl    %esp, %edx
        subl    %ebx, %edx              /* bytes the callee removed */
        movl    %edi, %esp              /* drop whatever it left */
        popl    %edi
        popl    %esi
        popl    %ebx
        popl    %ebp
        ret
